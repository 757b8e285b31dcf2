// SPDX-License-Identifier: GPL-3.0-or-later
#include "clioptions.h"

#include "outputnaming.h"
#include "pathbytes.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace {

// Turns the argument list into one CliOptions, or into a single line naming the first problem
// found. parseCommandLine lets the parser in OptionSet split the arguments, answers help and
// version, then runs the take functions in turn. Each reads the same OptionSet and fills its own
// fields of the shared CliOptions; an empty answer means go on, any other ends the reading and
// becomes usageError. The action is UsageError until the last step has passed, so half-filled
// options are never taken for a conversion. takeOnceOnly runs first because later steps read with
// value(), which sees only the last of repeated values.
bool parseWholeNumber(const QString &text, int minimum, int maximum, int *value)
{
    bool ok = false;
    // The base is fixed at 10, so "010" reads as ten and "0x10" is refused. Empty text and numbers
    // beyond the range of int clear ok as well.
    const int number = text.toInt(&ok, 10);
    // Both bounds are allowed: with 1 to 10, "10" passes and "11" does not. On failure *value is
    // left as it was, so the caller's default survives.
    if (!ok || number < minimum || number > maximum)
        return false;
    *value = number;
    return true;
}

// The TIFF that --depth and --compress ask for; answers the usage error, or nothing.
QString parseTiffOutput(const QString &depth, const QString &compression, TiffOutput *tiff)
{
    // The text is compared as it stands, so "08" is refused and toInt() cannot fail on what gets
    // through.
    if (depth == "8" || depth == "16")
        tiff->bitsPerChannel = depth.toInt();
    else
        return "depth '" + depth + "' is neither 8 nor 16";
    // Lower case serves the comparison only; the error quotes the word as it was typed. "zip" is
    // accepted as another word for deflate.
    const QString name = compression.toLower();
    if (name == "none")
        tiff->compression = imaging::TiffCompression::None;
    else if (name == "lzw")
        tiff->compression = imaging::TiffCompression::Lzw;
    else if (name == "deflate" || name == "zip")
        tiff->compression = imaging::TiffCompression::Deflate;
    else if (name == "zstd")
        tiff->compression = imaging::TiffCompression::Zstd;
    else
        return "unknown compression '" + compression + "': use none, lzw, deflate or zstd";
    return {};
}

// The options, each declared once, and the parser that knows them.
struct OptionSet {
    QCommandLineOption output{{"o", "output"},
                              "Write the images into the existing folder DIR (required).", "DIR"};
    // With a default declared here, value() answers "jpg" when the option is absent, so takeFormat
    // needs no isSet(). Quality, depth and compress work the same way.
    QCommandLineOption format{{"f", "format"}, "Output format: jpg (default) or tif.", "jpg|tif",
                              "jpg"};
    QCommandLineOption quality{{"q", "quality"},
                               "JPEG quality from 1 (smallest) to 10 (best, default).", "1..10",
                               "10"};
    QCommandLineOption name{
        "name",
        "Name each output by TEMPLATE, below DIR, with the format's extension added. Fields: "
        "{base} (the file name up to its first dot, the default), {stem} (up to its last "
        "dot), {ext} (the RAW suffix) and {dir} (the file's folder relative to the folder "
        "given, or to --root). Folders that a name needs are made; no name leaves DIR.",
        "TEMPLATE"};
    QCommandLineOption keepTree{"keep-tree",
                                "Keep the folders of the inputs: the same as --name "
                                "'{dir}/{base}'."};
    QCommandLineOption root{"root",
                            "Make {dir} relative to ROOT for every input (by default a "
                            "folder's files are relative to that folder, and files named one "
                            "by one to the deepest folder they share).",
                            "ROOT"};
    QCommandLineOption overwrite{"overwrite", "Replace output files that exist already."};
    QCommandLineOption skipExisting{"skip-existing",
                                    "Leave output files that exist already alone (default)."};
    // No default is declared, so an absent --jobs has an empty value; takeRunSettings must ask
    // isSet() before it parses the number.
    QCommandLineOption jobs{{"j", "jobs"},
                            "Develop at most N files at once (default: as many as the usable "
                            "cores and the memory allow).",
                            "N"};
    QCommandLineOption json{"json",
                            "Report each file as one JSON object on a line of its own: input, "
                            "output, status, reason, code, seconds."};
    // This option may be repeated, one list each time, which is why takeOnceOnly does not check
    // it.
    QCommandLineOption fromFile{"from-file",
                                "Read more input paths from LIST, one a line; - reads standard "
                                "input.",
                                "LIST"};
    QCommandLineOption nul{{"0", "null"},
                           "The paths in --from-file lists end with a NUL byte instead of a "
                           "line break (find -print0)."};
    QCommandLineOption depth{"depth",
                             "TIFF bits per channel: 8 (default) or 16, all the precision of "
                             "the development.",
                             "8|16", "8"};
    QCommandLineOption compress{"compress",
                                "TIFF compression: none (default), lzw, deflate or zstd.",
                                "none|lzw|deflate|zstd", "none"};
    QCommandLineOption help{{"h", "help"}, "Displays this help."};
    // Qt's programs know --help-all; this one has no toolkit options to add to the help.
    QCommandLineOption helpAll{"help-all", "Displays this help."};
    QCommandLineOption version{{"v", "version"}, "Displays version information."};
    QCommandLineParser parser;

    OptionSet()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Converts Canon RAW files (.CR2, .CRW) into JPEG or TIFF files. Folders are "
            "searched through all their sub-folders for *.cr2 and *.crw files in any letter "
            "case, leaving out hidden entries and links to folders."));
        // Short options can be run together, and one that takes a value takes the rest of the
        // word: -j4 means -j 4.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
        // The flag has to be set before addOptions(), since the parser keeps its own copies and
        // would not see a later change.
        helpAll.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOptions({output, format, quality, name, keepTree, root, overwrite,
                           skipExisting, jobs, json, fromFile, nul, depth, compress, help, helpAll,
                           version});
        parser.addPositionalArgument("FILE|FOLDER", "RAW files and folders to convert.",
                                     "FILE|FOLDER...");
    }
};

// Each step reads its part of the command line into options and answers the problem
// it found, or an empty string.

QString takeOnceOnly(const OptionSet &set, CliOptions *)
{
    // An option given twice with different values would leave one of them unused.
    for (const QCommandLineOption *single :
         {&set.output, &set.format, &set.quality, &set.jobs, &set.name, &set.root, &set.depth,
          &set.compress}) {
        // Defaults count as one value, so an absent option passes. Only the number of values
        // matters: -q 5 -q 5 is refused too. The long name is declared last in each option, so the
        // message says --quality even for -q.
        if (set.parser.values(*single).size() > 1)
            return "--" + single->names().constLast() + " is given more than once";
    }
    return QString();
}

QString folderProblem(const QString &what, const QString &folder)
{
    // An empty name gets words of its own, as there would be no path to show in the message below.
    if (folder.isEmpty())
        return "the " + what + " is an empty name";
    if (pathbytes::kindOf(folder) != pathbytes::Kind::Folder)
        return "the " + what + " " + pathbytes::shown(pathbytes::absolute(folder))
                + " does not exist";
    return QString();
}

QString takeOutput(const OptionSet &set, CliOptions *options)
{
    // isSet() tells a missing -o from one with an empty value, which folderProblem refuses in
    // other words.
    if (!set.parser.isSet(set.output))
        return QStringLiteral("no output folder: -o DIR is required");
    options->outputFolder = set.parser.value(set.output);
    return folderProblem(QStringLiteral("output folder"), options->outputFolder);
}

QString takeNaming(const OptionSet &set, CliOptions *options)
{
    if (set.parser.isSet(set.name) && set.parser.isSet(set.keepTree))
        return QStringLiteral("--name and --keep-tree exclude each other");
    // The check above leaves at most one of the two options set, so the order of these tests
    // decides nothing.
    options->nameTemplate = set.parser.isSet(set.name)   ? set.parser.value(set.name)
            : set.parser.isSet(set.keepTree) ? OutputNaming::treeTemplate()
                                             : OutputNaming::defaultTemplate();
    const QString problem = OutputNaming::templateProblem(options->nameTemplate);
    if (!problem.isEmpty())
        return problem;
    if (!set.parser.isSet(set.root))
        return QString();
    // An empty --root is refused here, so in options that pass, an empty rootFolder can only mean
    // that the option was not given.
    options->rootFolder = set.parser.value(set.root);
    return folderProblem(QStringLiteral("root folder"), options->rootFolder);
}

QString takeFormat(const OptionSet &set, CliOptions *options)
{
    const QString formatName = set.parser.value(set.format).toLower();
    if (formatName == "jpg" || formatName == "jpeg")
        options->jpeg = true;
    else if (formatName == "tif" || formatName == "tiff")
        options->jpeg = false;
    else
        return "unknown format '" + set.parser.value(set.format) + "': use jpg or tif";

    // The quality is checked for TIFF output as well: -f tif -q 11 is a usage error.
    if (!parseWholeNumber(set.parser.value(set.quality), 1, 10, &options->quality))
        return "quality '" + set.parser.value(set.quality) + "' is not a whole number from 1 to 10";

    // This runs for JPEG output too, where the defaults 8 and none pass. A wrong value is
    // therefore reported before the wrong format: --depth 12 alone names the depth, not the
    // missing -f tif.
    const QString tiffProblem = parseTiffOutput(set.parser.value(set.depth),
                                                set.parser.value(set.compress), &options->tiff);
    if (!tiffProblem.isEmpty())
        return tiffProblem;
    // The question is whether the options were given, not what they hold, since defaults always
    // give them a value. Even --depth 8 is refused with JPEG.
    if ((set.parser.isSet(set.depth) || set.parser.isSet(set.compress)) && options->jpeg)
        return QStringLiteral("--depth and --compress are for TIFF output: add -f tif");
    return QString();
}

QString takeRunSettings(const OptionSet &set, CliOptions *options)
{
    if (set.parser.isSet(set.overwrite) && set.parser.isSet(set.skipExisting))
        return QStringLiteral("--overwrite and --skip-existing exclude each other");
    // --skip-existing has no field of its own: it spells out the default, and its one effect is
    // the conflict with --overwrite.
    options->overwrite = set.parser.isSet(set.overwrite);
    // The lower bound is 1, so --jobs 0 is refused; the 0 that leaves the choice to the library is
    // reached only by omitting the option.
    if (set.parser.isSet(set.jobs)
        && !parseWholeNumber(set.parser.value(set.jobs), 1, 4096, &options->jobs))
        return "jobs '" + set.parser.value(set.jobs) + "' is not a whole number from 1 to 4096";
    options->json = set.parser.isSet(set.json);
    return QString();
}

QString takeInputs(const OptionSet &set, CliOptions *options)
{
    options->nulSeparated = set.parser.isSet(set.nul);
    options->lists = set.parser.values(set.fromFile);
    options->inputs = set.parser.positionalArguments();
    if (options->nulSeparated && options->lists.isEmpty())
        return QStringLiteral("-0 needs a list: --from-file LIST");
    // A second "-" would find standard input already read to its end.
    if (options->lists.count(QStringLiteral("-")) > 1)
        return QStringLiteral("standard input can be read only once");
    // A list counts as input before it is opened, so one that turns out to be empty still passes
    // here.
    if (options->inputs.isEmpty() && options->lists.isEmpty())
        return QStringLiteral("no input: give RAW files or folders, or --from-file LIST");
    return QString();
}

} // namespace

CliOptions parseCommandLine(const QStringList &arguments)
{
    OptionSet set;
    CliOptions options;
    // parse() only reports a failure, where process() would print and exit by itself. It fails on
    // an unknown option or a missing value, and that comes before --help is looked at.
    if (!set.parser.parse(arguments)) {
        // The action needs no assignment here or in the loop below: UsageError is its initial
        // value.
        options.usageError = set.parser.errorText();
        return options;
    }
    // Help and version are answered before the steps, so they work without -o or any input. Given
    // both, help wins.
    if (set.parser.isSet(set.help) || set.parser.isSet(set.helpAll)) {
        options.action = CliOptions::Action::ShowHelp;
        options.helpText = set.parser.helpText();
        return options;
    }
    if (set.parser.isSet(set.version)) {
        options.action = CliOptions::Action::ShowVersion;
        return options;
    }
    using Step = QString (*)(const OptionSet &, CliOptions *);
    for (const Step step :
         {takeOnceOnly, takeOutput, takeNaming, takeFormat, takeRunSettings, takeInputs}) {
        const QString problem = step(set, &options);
        if (!problem.isEmpty()) {
            options.usageError = problem;
            return options;
        }
    }
    options.action = CliOptions::Action::Convert;
    return options;
}
