// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The rules of one conversion run over a queue, for the window and for velloran-cli
// alike: what each queued file needs when its turn comes, which files are worth
// developing ahead before the run starts, and which outputs the run has written.
// Only the policy differs: the window asks about every existing output, its own ones
// included; velloran-cli replaces or keeps as it was told, and refuses to replace an
// output that the run itself has written.
class RunRules
{
public:
    enum class ExistingOutput { Ask, Replace, Keep };
    struct Policy {
        ExistingOutput existingOutput;
        bool refuseOwnOutputs;
    };
    static Policy windowPolicy() { return {ExistingOutput::Ask, false}; }
    static Policy commandLinePolicy(bool overwrite)
    {
        return {overwrite ? ExistingOutput::Replace : ExistingOutput::Keep, true};
    }

    enum class Need {
        MissingInput,
        Write,      // nothing stands at the output path
        Question,   // an output exists: ask whether to replace it
        Replace,
        Keep,
        Clash,      // refused: the run has written this output already
    };
    struct Step {
        Need need;
        QString outputPath;
        // For a clash: what the run wrote there before, and from which input.
        QString writtenOutput;
        QString writtenFrom;
    };
    enum class Answer { Yes, YesToAll, No, NoToAll };

    // A path's bytes on disk: the locale's encoding for the window, the bytes as given
    // for velloran-cli, which carries names that are not UTF-8.
    using PathEncoding = std::function<QByteArray(const QString &path)>;
    static QByteArray localEncoding(const QString &path);

    // Whether the folder of a file just written tells names apart by letter case, or
    // nothing when this name cannot show it.
    using CaseCheck = std::function<std::optional<bool>(const QString &writtenPath)>;
    static std::optional<bool> folderTellsCaseApart(const QString &writtenPath,
                                                    const PathEncoding &encode = localEncoding);

    RunRules(std::function<QString(const QString &)> outputPathFor, Policy policy,
             CaseCheck caseCheck = [](const QString &path) { return folderTellsCaseApart(path); },
             PathEncoding encode = localEncoding);

    QString outputPathFor(const QString &inputPath) const { return m_outputPathFor(inputPath); }

    // What the input needs now, by the files as they are and the run so far.
    Step stepFor(const QString &inputPath) const;
    // Takes the answer to the question about one file and says whether that file is
    // converted; Yes to All and No to All decide every later question of the run.
    bool answer(Answer answer);
    // A conversion that put its output in place.
    void written(const QString &inputPath, const QString &outputPath);

    // The inputs that the run will convert unless an answer or a failure decides
    // otherwise, in the queue's order, as the files stand before the run.
    QStringList worthDevelopingAhead(const QStringList &queue) const;

private:
    QString nameKey(const QString &outputPath) const;
    bool exists(const QString &path) const;
    bool outputExists(const QString &path) const;

    struct Written {
        QString output;
        QString input;
    };

    std::function<QString(const QString &)> m_outputPathFor;
    Policy m_policy;
    CaseCheck m_caseCheck;
    PathEncoding m_encode;
    // Unknown until a file written by the run shows it.
    std::optional<bool> m_folderTellsCaseApart;
    QHash<QString, Written> m_written;   // by nameKey()
};
