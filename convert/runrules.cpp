// SPDX-License-Identifier: GPL-3.0-or-later
#include "runrules.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>

#include <sys/stat.h>

namespace {

QString withLetterCaseSwapped(const QString &name)
{
    QString swapped = name;
    for (QChar &c : swapped)
        c = c.isUpper() ? c.toLower() : c.toUpper();
    return swapped;
}

} // namespace

QByteArray RunRules::localEncoding(const QString &path)
{
    return QFile::encodeName(path);
}

std::optional<bool> RunRules::folderTellsCaseApart(const QString &writtenPath,
                                                   const PathEncoding &encode)
{
    const QFileInfo written(writtenPath);
    const QString swapped = withLetterCaseSwapped(written.fileName());
    if (swapped == written.fileName())
        return std::nullopt;
    struct stat original {};
    struct stat other {};
    if (::stat(encode(writtenPath).constData(), &original) != 0)
        return std::nullopt;
    if (::stat(encode(written.path() + '/' + swapped).constData(), &other) != 0)
        return errno == ENOENT ? std::optional<bool>(true) : std::nullopt;
    return original.st_dev != other.st_dev || original.st_ino != other.st_ino;
}

RunRules::RunRules(std::function<QString(const QString &)> outputPathFor, Policy policy,
                   CaseCheck caseCheck, PathEncoding encode)
    : m_outputPathFor(std::move(outputPathFor)), m_policy(policy),
      m_caseCheck(std::move(caseCheck)), m_encode(std::move(encode))
{
}

bool RunRules::exists(const QString &path) const
{
    struct stat found {};
    return !path.isEmpty() && ::stat(m_encode(path).constData(), &found) == 0;
}

// Any entry of the name, a link to nowhere too: the output could not take the name
// without replacing it.
bool RunRules::outputExists(const QString &path) const
{
    struct stat found {};
    return !path.isEmpty() && ::lstat(m_encode(path).constData(), &found) == 0;
}

QString RunRules::nameKey(const QString &outputPath) const
{
    // Until the folder has shown otherwise, names are told apart as written.
    return m_folderTellsCaseApart.value_or(true) ? outputPath : outputPath.toCaseFolded();
}

RunRules::Step RunRules::stepFor(const QString &inputPath) const
{
    Step step{Need::Write, outputPathFor(inputPath), QString(), QString()};
    if (!exists(inputPath)) {
        step.need = Need::MissingInput;
        return step;
    }
    if (m_policy.refuseOwnOutputs) {
        const auto own = m_written.constFind(nameKey(step.outputPath));
        if (own != m_written.constEnd()) {
            step.need = Need::Clash;
            step.writtenOutput = own->output;
            step.writtenFrom = own->input;
            return step;
        }
    }
    if (!outputExists(step.outputPath))
        return step;
    switch (m_policy.existingOutput) {
    case ExistingOutput::Ask: step.need = Need::Question; break;
    case ExistingOutput::Replace: step.need = Need::Replace; break;
    case ExistingOutput::Keep: step.need = Need::Keep; break;
    }
    return step;
}

bool RunRules::answer(Answer answer)
{
    switch (answer) {
    case Answer::Yes: return true;
    case Answer::YesToAll: m_policy.existingOutput = ExistingOutput::Replace; return true;
    case Answer::No: return false;
    case Answer::NoToAll: m_policy.existingOutput = ExistingOutput::Keep; return false;
    }
    return false;
}

void RunRules::written(const QString &inputPath, const QString &outputPath)
{
    if (!m_folderTellsCaseApart && m_caseCheck) {
        m_folderTellsCaseApart = m_caseCheck(outputPath);
        if (m_folderTellsCaseApart == false) {
            QHash<QString, Written> folded;
            for (const Written &earlier : qAsConst(m_written))
                folded.insert(nameKey(earlier.output), earlier);
            m_written.swap(folded);
        }
    }
    m_written.insert(nameKey(outputPath), {outputPath, inputPath});
}

// A missing input, or one whose output will be kept or refused, is never converted,
// and a resumed archive skips most of its queue: developing those would cost a whole
// development each for nothing. A file that the window will ask about is developed,
// since the answer may well be Yes; on No the work is dropped at the next save.
QStringList RunRules::worthDevelopingAhead(const QStringList &queue) const
{
    QStringList worth;
    QSet<QString> outputsAhead;
    for (const QString &input : queue) {
        if (!exists(input))
            continue;
        const QString output = outputPathFor(input);
        const QString key = nameKey(output);
        const bool ownOutput = outputsAhead.contains(key) || m_written.contains(key);
        if (ownOutput && m_policy.refuseOwnOutputs)
            continue;
        if ((ownOutput || outputExists(output))
            && m_policy.existingOutput == ExistingOutput::Keep)
            continue;
        outputsAhead.insert(key);
        worth << input;
    }
    return worth;
}
