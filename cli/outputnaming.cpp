// SPDX-License-Identifier: GPL-3.0-or-later
#include "outputnaming.h"

#include "pathbytes.h"

#include <QHash>
#include <QStringList>

namespace {

// Turns each input path and a name template into an output path below one output folder.
// templateProblem() vets the template's text, while name() settles the root that {dir} is measured
// from, has nameOne() expand the fields for each input, and records which earlier input already
// claims the same path. The folders are made absolute and cleaned when the object is built, so the
// comparisons here work on plain strings. Nothing changes in the object after that, and the disk
// is asked only whether an input exists.
const QStringList fields{QStringLiteral("{base}"), QStringLiteral("{stem}"),
                         QStringLiteral("{ext}"), QStringLiteral("{dir}")};

// A name made of dots alone comes back empty.
QString withoutLeadingDots(const QString &fileName)
{
    int dots = 0;
    while (dots < fileName.size() && fileName[dots] == '.')
        ++dots;
    return fileName.mid(dots);
}

QString folderOf(const QString &absolutePath)
{
    // For "/a.crw" the slash is at 0, and cutting there would leave an empty string instead of the
    // root folder.
    const int slash = absolutePath.lastIndexOf('/');
    return slash <= 0 ? QStringLiteral("/") : absolutePath.left(slash);
}

QString fileNameOf(const QString &path)
{
    // Without a slash lastIndexOf() gives -1, so mid(0) returns the whole path.
    return path.mid(path.lastIndexOf('/') + 1);
}

// The folder relative to root, or a null string when it does not lie below root.
QString relativeTo(const QString &root, const QString &folder)
{
    // Empty but not null: nameOne() tests isNull(), so a file directly in the root must stay
    // distinct from one outside it.
    if (folder == root)
        return QStringLiteral("");
    // The closing slash keeps /raw from matching /raw2. The root "/" has one already.
    const QString prefix = root.endsWith('/') ? root : root + '/';
    if (!folder.startsWith(prefix))
        return QString();
    return folder.mid(prefix.size());
}

// Compares whole folder names, not characters: /a/raw1 and /a/raw2 share /a, not /a/raw.
QString commonFolder(const QString &a, const QString &b)
{
    const QStringList left = a.split('/', Qt::SkipEmptyParts);
    const QStringList right = b.split('/', Qt::SkipEmptyParts);
    QString common;
    for (int i = 0; i < left.size() && i < right.size() && left[i] == right[i]; ++i)
        common += '/' + left[i];
    return common.isEmpty() ? QStringLiteral("/") : common;
}

} // namespace

// The checks run in order and the first problem found is the one reported. A null string means
// that none was found.
QString OutputNaming::templateProblem(const QString &nameTemplate)
{
    if (nameTemplate.isEmpty())
        return QStringLiteral("the name template is empty");
    if (nameTemplate.startsWith('/'))
        return "the name template '" + nameTemplate + "' is an absolute path: names lie "
               "inside the output folder";
    if (nameTemplate.endsWith('/'))
        return "the name template '" + nameTemplate + "' ends with a folder, not a name";
    // Only a whole part counts, so a name such as "a..b" passes.
    for (const QString &part : nameTemplate.split('/')) {
        if (part == QLatin1String(".."))
            return "the name template '" + nameTemplate + "' leads out of the output folder";
    }
    for (int i = 0; i < nameTemplate.size(); ++i) {
        const QChar c = nameTemplate[i];
        if (c == '}')
            return "the name template '" + nameTemplate + "' has a } without its {";
        if (c != '{')
            continue;
        const int end = nameTemplate.indexOf('}', i);
        if (end < 0)
            return "the name template '" + nameTemplate + "' has a { without its }";
        const QString field = nameTemplate.mid(i, end - i + 1);
        if (!fields.contains(field))
            return "the name template '" + nameTemplate + "' has the unknown field " + field
                    + ": use {base}, {stem}, {ext} or {dir}";
        // Continues behind the closing brace, which would otherwise be taken for one without its
        // {. In "{base}_{ext}" i moves from 0 to 5, and the loop goes on at the underscore.
        i = end;
    }
    return QString();
}

// Relative folders are resolved here, so a later change of the working folder does not move the
// output. An empty root must stay empty, because absolute() would turn it into the working folder
// and name() would no longer look for a common one.
OutputNaming::OutputNaming(const QString &outputFolder, const QString &nameTemplate,
                           const QString &extension, const QString &rootFolder)
    : m_outputFolder(pathbytes::absolute(outputFolder)), m_template(nameTemplate),
      m_extension(extension),
      m_rootFolder(rootFolder.isEmpty() ? QString() : pathbytes::absolute(rootFolder))
{
}

QString OutputNaming::base(const QString &fileName)
{
    const QString name = withoutLeadingDots(fileName);
    // Without a dot indexOf() gives -1, and left(-1) is the whole name. "IMG.1.CRW" gives "IMG".
    return name.left(name.indexOf('.'));
}

// Cuts at the last dot, so "IMG.1.CRW" gives "IMG.1", where base() stops at "IMG".
QString OutputNaming::stem(const QString &fileName)
{
    const QString name = withoutLeadingDots(fileName);
    const int dot = name.lastIndexOf('.');
    return dot < 0 ? name : name.left(dot);
}

QString OutputNaming::extension(const QString &fileName)
{
    const QString name = withoutLeadingDots(fileName);
    const int dot = name.lastIndexOf('.');
    return dot < 0 ? QString() : name.mid(dot + 1);
}

QVector<OutputNaming::Output> OutputNaming::name(const QVector<Input> &inputs) const
{
    // Files named one by one keep the tree below the deepest folder they share.
    QString namedRoot = m_rootFolder;
    if (namedRoot.isEmpty()) {
        for (const Input &input : inputs) {
            // Files from a folder walk have their own root and must not widen the one shared by
            // the named files.
            if (!input.foundUnder.isEmpty())
                continue;
            const QString folder = folderOf(pathbytes::absolute(input.path));
            // The first named file sets the folder and each further one can only shorten it.
            // /p/a/1.crw and /p/b/2.crw end at /p, so their {dir} is "a" and "b".
            namedRoot = namedRoot.isEmpty() ? folder : commonFolder(namedRoot, folder);
        }
    }

    QVector<Output> outputs;
    outputs.reserve(inputs.size());
    // Found before the run, so that which input keeps a name never depends on timing.
    QHash<QString, int> firstWith;
    for (int i = 0; i < inputs.size(); ++i) {
        Output output = nameOne(inputs[i], namedRoot);
        // A missing input is reported as missing, and claims no name.
        if (!output.path.isEmpty() && pathbytes::exists(inputs[i].path)) {
            const auto earlier = firstWith.constFind(output.path);
            // The index is that of the first claimant, also for a third or fourth input of the
            // same path. The path stays filled in, so a clash shows only in clashesWith.
            if (earlier != firstWith.constEnd())
                output.clashesWith = earlier.value();
            else
                firstWith.insert(output.path, i);
        }
        outputs << output;
    }
    return outputs;
}

OutputNaming::Output OutputNaming::nameOne(const Input &input, const QString &namedRoot) const
{
    const QString path = pathbytes::absolute(input.path);
    const QString fileName = fileNameOf(path);
    // A root folder given to the constructor wins over both the walk's folder and the common one.
    const QString root = !m_rootFolder.isEmpty()   ? m_rootFolder
            : input.foundUnder.isEmpty() ? namedRoot
                                         : pathbytes::absolute(input.foundUnder);
    QString folder;
    // Without {dir} it does not matter where the input lies, so only templates that use it can
    // fail here.
    if (m_template.contains(QLatin1String("{dir}"))) {
        folder = relativeTo(root, folderOf(path));
        if (folder.isNull())
            return {QString(),
                    "output: the input lies outside the root folder " + pathbytes::shown(root),
                    QStringLiteral("OutputOutsideFolder")};
    }

    QString expanded = m_template;
    expanded.replace(QLatin1String("{base}"), base(fileName))
            .replace(QLatin1String("{stem}"), stem(fileName))
            .replace(QLatin1String("{ext}"), extension(fileName))
            .replace(QLatin1String("{dir}"), folder);
    QStringList parts;
    // Skipping empty parts lets "{dir}/{base}" work for a file directly in the root: "/IMG"
    // becomes "IMG".
    for (const QString &part : expanded.split('/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        // Checked on the result, whatever the fields held: no name leads out.
        if (part == QLatin1String(".."))
            return {QString(),
                    "output: the name " + pathbytes::shown(expanded)
                            + " would lie outside the output folder",
                    QStringLiteral("OutputOutsideFolder")};
        parts << part;
    }
    // An empty last field leaves a slash at the end: "{dir}/{ext}" for a file without a suffix
    // gives "2024/". The folder "2024" must not become the file's name.
    if (parts.isEmpty() || expanded.endsWith('/'))
        return {QString(), "output: the name template gives this file no name",
                QStringLiteral("OutputOutsideFolder")};
    return {m_outputFolder + '/' + parts.join('/') + m_extension, QString(), QString()};
}
