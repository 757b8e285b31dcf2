// SPDX-License-Identifier: GPL-3.0-or-later
#include "clioptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

namespace {

CliOptions usageError(const QString &problem)
{
    CliOptions options;
    options.action = CliOptions::Action::UsageError;
    options.usageError = problem;
    return options;
}

bool parseWholeNumber(const QString &text, int minimum, int maximum, int *value)
{
    bool ok = false;
    const int number = text.toInt(&ok, 10);
    if (!ok || number < minimum || number > maximum)
        return false;
    *value = number;
    return true;
}

// The TIFF that --depth and --compress ask for; answers the usage error, or nothing.
QString parseTiffOutput(const QString &depth, const QString &compression, TiffOutput *tiff)
{
    if (depth == "8" || depth == "16")
        tiff->bitsPerChannel = depth.toInt();
    else
        return "depth '" + depth + "' is neither 8 nor 16";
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

} // namespace

CliOptions parseCommandLine(const QCoreApplication &application)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Converts Canon RAW files (.CR2, .CRW) into JPEG or TIFF files. Folders "
                       "are searched through all their sub-folders for *.cr2 and *.crw files in "
                       "any letter case, leaving out hidden entries and links to folders."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);

    const QCommandLineOption output({"o", "output"},
                                    "Write the images into the existing folder DIR (required).",
                                    "DIR");
    const QCommandLineOption format({"f", "format"}, "Output format: jpg (default) or tif.",
                                    "jpg|tif", "jpg");
    const QCommandLineOption quality({"q", "quality"},
                                     "JPEG quality from 1 (smallest) to 10 (best, default).",
                                     "1..10", "10");
    const QCommandLineOption overwrite("overwrite", "Replace output files that exist already.");
    const QCommandLineOption skipExisting(
        "skip-existing", "Leave output files that exist already alone (default).");
    const QCommandLineOption jobs({"j", "jobs"},
                                  "Develop at most N files at once (default: as many as the "
                                  "usable cores and the memory allow).",
                                  "N");
    const QCommandLineOption json("json",
                                  "Report each file as one JSON object on a line of its own: "
                                  "input, output, status, reason, seconds.");
    const QCommandLineOption fromFile("from-file",
                                      "Read more input paths from LIST, one a line; - reads "
                                      "standard input.",
                                      "LIST");
    const QCommandLineOption nul({"0", "null"},
                                 "The paths in --from-file lists end with a NUL byte instead "
                                 "of a line break (find -print0).");
    parser.addOptions({output, format, quality, overwrite, skipExisting, jobs, json, fromFile,
                       nul});
    const QCommandLineOption depth("depth",
                                   "TIFF bits per channel: 8 (default) or 16, all the "
                                   "precision of the development.",
                                   "8|16", "8");
    const QCommandLineOption compress("compress",
                                      "TIFF compression: none (default), lzw, deflate or zstd.",
                                      "none|lzw|deflate|zstd", "none");
    parser.addOptions({depth, compress});
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addPositionalArgument("FILE|FOLDER", "RAW files and folders to convert.",
                                 "FILE|FOLDER...");

    if (!parser.parse(application.arguments()))
        return usageError(parser.errorText());

    CliOptions options;
    if (parser.isSet(help)) {
        options.action = CliOptions::Action::ShowHelp;
        options.helpText = parser.helpText();
        return options;
    }
    if (parser.isSet(version)) {
        options.action = CliOptions::Action::ShowVersion;
        return options;
    }

    // An option given twice with different values would leave one of them unused.
    for (const QCommandLineOption *single : {&output, &format, &quality, &jobs, &depth, &compress}) {
        if (parser.values(*single).size() > 1)
            return usageError("--" + single->names().constLast() + " is given more than once");
    }

    if (!parser.isSet(output))
        return usageError("no output folder: -o DIR is required");
    options.outputFolder = parser.value(output);
    if (options.outputFolder.isEmpty())
        return usageError("the output folder is an empty name");
    if (!QDir(options.outputFolder).exists())
        return usageError("the output folder " + QDir(options.outputFolder).absolutePath()
                          + " does not exist");

    const QString formatName = parser.value(format).toLower();
    if (formatName == "jpg" || formatName == "jpeg")
        options.jpeg = true;
    else if (formatName == "tif" || formatName == "tiff")
        options.jpeg = false;
    else
        return usageError("unknown format '" + parser.value(format) + "': use jpg or tif");

    if (!parseWholeNumber(parser.value(quality), 1, 10, &options.quality))
        return usageError("quality '" + parser.value(quality)
                          + "' is not a whole number from 1 to 10");

    if (const QString error = parseTiffOutput(parser.value(depth), parser.value(compress),
                                              &options.tiff);
        !error.isEmpty())
        return usageError(error);
    if ((parser.isSet(depth) || parser.isSet(compress)) && options.jpeg)
        return usageError("--depth and --compress are for TIFF output: add -f tif");

    if (parser.isSet(overwrite) && parser.isSet(skipExisting))
        return usageError("--overwrite and --skip-existing exclude each other");
    options.overwrite = parser.isSet(overwrite);

    if (parser.isSet(jobs) && !parseWholeNumber(parser.value(jobs), 1, 4096, &options.jobs))
        return usageError("jobs '" + parser.value(jobs) + "' is not a whole number from 1 to 4096");

    options.json = parser.isSet(json);
    options.nulSeparated = parser.isSet(nul);
    options.lists = parser.values(fromFile);
    options.inputs = parser.positionalArguments();
    if (options.nulSeparated && options.lists.isEmpty())
        return usageError("-0 needs a list: --from-file LIST");
    if (options.lists.count(QStringLiteral("-")) > 1)
        return usageError("standard input can be read only once");
    if (options.inputs.isEmpty() && options.lists.isEmpty())
        return usageError("no input: give RAW files or folders, or --from-file LIST");

    options.action = CliOptions::Action::Convert;
    return options;
}
