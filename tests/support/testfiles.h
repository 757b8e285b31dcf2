// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace testsupport {

// The whole file; empty when it cannot be read.
QByteArray readFile(const QString &path);

// Creates or replaces the file; false unless every byte was written.
bool writeFile(const QString &path, const QByteArray &content);
bool writeFile(const QString &path, const std::vector<std::uint8_t> &content);

// Every entry of the folder, hidden ones included, by name.
QStringList entriesOf(const QString &folder);

} // namespace testsupport
