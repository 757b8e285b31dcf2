// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// libjpeg's own error handler ends the process: this one leaves by longjmp to the
// caller's setjmp(errors.jump) instead, with libjpeg's text of the error in
// errors.message, and keeps libjpeg's messages off stderr.

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace imaging {

struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] inline void leaveJpegCall(j_common_ptr info)
{
    auto *errors = reinterpret_cast<JpegErrors *>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

inline void stayQuiet(j_common_ptr) {}

// For the err field of a libjpeg object; errors.base counts the warnings too.
inline jpeg_error_mgr *jumpingJpegErrors(JpegErrors &errors)
{
    jpeg_error_mgr *manager = jpeg_std_error(&errors.base);
    errors.message[0] = '\0';
    errors.base.error_exit = leaveJpegCall;
    errors.base.output_message = stayQuiet;
    return manager;
}

} // namespace imaging
