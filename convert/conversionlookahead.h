// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "rawconversion.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// One run's look-ahead, for any QtCore program that converts a list of files with
// convertRawFile(), one after the other, on the thread that makes this object (the
// window, or a command-line converter):
//
//   ConversionLookAhead lookAhead(inputs, outputPathFor, jpegFlag, quality);
//   for (each input, in the list's order)
//       ... convertRawFile(input, outputPathFor(input), jpegFlag, quality) or not ...
//   lookAhead.stop();   // or let it go out of scope
//
// While it lives, the imaging library develops the next files of the list ahead in
// worker processes of their own (imaging::planConversions()), and every wait of a
// conversion for a worker runs this thread's event loop, so that windows repaint,
// buttons and timers work and socket notifiers fire while a file converts. The
// caller's sequence of the six operations stays what it is without it: a file of the
// list that is converted with the settings of the list takes its prepared result, any
// other conversion develops as usual, and a file passed by costs nothing on disk.
//
// stop() (for Abort, Ctrl-C or a closing window; also from within an event handled
// during a conversion) ends every development that the current conversion does not
// wait for and removes its temporary files at once; the conversion under way finishes.
class ConversionLookAhead : public QObject
{
    Q_OBJECT

public:
    // inputPaths: the files to develop ahead (RunRules::worthDevelopingAhead()) in the
    // order in which they will be converted, paths as they will be given to
    // convertRawFile(); outputPathFor(input) is the output path that convertRawFile()
    // will get. maxJobs: developments at once at most, 0 for the library's choice
    // (cores and memory).
    ConversionLookAhead(const QStringList &inputPaths,
                        const std::function<QString(const QString &)> &outputPathFor,
                        bool jpegFlag, int quality, int maxJobs = 0,
                        QObject *parent = nullptr);
    // The same for conversions with a TIFF as convertRawFile() will be asked for it.
    ConversionLookAhead(const QStringList &inputPaths,
                        const std::function<QString(const QString &)> &outputPathFor,
                        bool jpegFlag, int quality, const TiffOutput &tiff, int maxJobs = 0,
                        QObject *parent = nullptr);
    ~ConversionLookAhead() override;
    ConversionLookAhead(const ConversionLookAhead &) = delete;
    ConversionLookAhead &operator=(const ConversionLookAhead &) = delete;

public slots:
    void stop();

private:
    bool m_planned = false;
};
