// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QVector>

// Where each input's output goes: a name template of fields, expanded for the input,
// below the output folder, with the format's extension appended.
//   {base}  the file name up to its first dot (the window's rule, and the default)
//   {stem}  the file name up to its last dot
//   {ext}   the file name after its last dot, the RAW suffix
//   {dir}   the input's folder relative to the folder it was found under, or, for files
//           named one by one, to their common folder or to the given root folder
// Leading dots of a file name count for neither {base} nor {stem}, so that .hidden.CRW
// gives hidden.jpg, not the hidden file .jpg. A name never leaves the output folder.
class OutputNaming
{
public:
    static QString defaultTemplate() { return QStringLiteral("{base}"); }
    static QString treeTemplate() { return QStringLiteral("{dir}/{base}"); }
    // Empty for a template that can be used, else what is wrong with it.
    static QString templateProblem(const QString &nameTemplate);

    struct Input {
        QString path;
        QString foundUnder;     // the folder a walk found it in; empty for a named file
    };
    struct Output {
        QString path;           // empty when there is none: see reason
        QString reason;         // why the input has no output
        QString code;
        int clashesWith = -1;   // an earlier input of the same output, which keeps it
    };

    // outputFolder and rootFolder (may be empty) as given; extension with its dot.
    OutputNaming(const QString &outputFolder, const QString &nameTemplate,
                 const QString &extension, const QString &rootFolder = QString());

    QString outputFolder() const { return m_outputFolder; }
    // One output for each input, in their order.
    QVector<Output> name(const QVector<Input> &inputs) const;

    static QString base(const QString &fileName);
    static QString stem(const QString &fileName);
    static QString extension(const QString &fileName);

private:
    Output nameOne(const Input &input, const QString &namedRoot) const;

    QString m_outputFolder;
    QString m_template;
    QString m_extension;
    QString m_rootFolder;
};
