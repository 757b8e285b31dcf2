// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QHash>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>

class QAbstractItemView;
class QStyle;

// The style's own item delegate, remembering the size of every plain text item it has
// measured. A list view throws its layout away at each inserted row and measures its
// first rows again, and measuring means shaping the text: for a list that grows one
// row at a time, that was nearly all the time of the growth. Items with an icon, a
// check box or a size of their own, and wrapped texts, are measured every time.
class TextSizeCacheDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit TextSizeCacheDelegate(QAbstractItemView *view);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    void forget() const;

    mutable QHash<QString, QSize> m_sizes;
    // What the remembered sizes were measured with.
    mutable QFont m_font;
    mutable const QStyle *m_style = nullptr;
    mutable Qt::LayoutDirection m_direction = Qt::LeftToRight;
};
