// SPDX-License-Identifier: GPL-3.0-or-later
#include "textsizecachedelegate.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QStyle>

// The view must already have its model here, because the signals are connected to the model it has
// at this moment.
TextSizeCacheDelegate::TextSizeCacheDelegate(QAbstractItemView *view)
    : QStyledItemDelegate(view)
{
    // Removed items would otherwise keep their texts alive here.
    QAbstractItemModel *model = view->model();
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { forget(); });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { forget(); });
}

QSize TextSizeCacheDelegate::sizeHint(const QStyleOptionViewItem &option,
                                      const QModelIndex &index) const
{
    if (index.data(Qt::SizeHintRole).isValid())
        return QStyledItemDelegate::sizeHint(option, index);
    // The index's text, font and features are filled into a copy; the base class gets the
    // untouched option and does the same for itself.
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QStyleOptionViewItem::ViewItemFeatures measuredApart =
            QStyleOptionViewItem::WrapText | QStyleOptionViewItem::HasCheckIndicator
            | QStyleOptionViewItem::HasDecoration;
    // These sizes depend on more than the text, such as the width available or the icon, so the
    // text alone cannot be their key.
    if (item.features & measuredApart)
        return QStyledItemDelegate::sizeHint(option, index);

    const QStyle *style = item.widget ? item.widget->style() : QApplication::style();
    // The hash is keyed by text only, so a change of style, direction or font makes every stored
    // size stale.
    if (style != m_style || item.direction != m_direction || item.font != m_font) {
        forget();
        m_style = style;
        m_direction = item.direction;
        m_font = item.font;
    }
    const auto known = m_sizes.constFind(item.text);
    if (known != m_sizes.constEnd())
        return *known;
    const QSize size = QStyledItemDelegate::sizeHint(option, index);
    m_sizes.insert(item.text, size);
    return size;
}

// Const because sizeHint calls it while measuring, which is why the cache members are mutable.
void TextSizeCacheDelegate::forget() const
{
    m_sizes.clear();
}
