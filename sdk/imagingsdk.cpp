/*
 * Keeps one flag, set by initialize() and cleared by terminate(); the other calls do no work and
 * only choose their error code by it.
 */
#include "imagingsdk.h"

namespace imaging {

namespace {
bool initialised = false;
}

Error initialize()
{
    initialised = true;
    return Error::Ok;
}

// Calls to initialize() are not counted: one terminate() undoes them all, and a second gets
// NotInitialised.
Error terminate()
{
    if (!initialised)
        return Error::NotInitialised;
    initialised = false;
    return Error::Ok;
}

Error openFileStream(const wchar_t *, FileDisposition, FileAccess, StreamRef *)
{
    return initialised ? Error::Internal : Error::NotInitialised;
}

Error createImageRef(StreamRef, ImageRef *)
{
    return initialised ? Error::Internal : Error::NotInitialised;
}

Error saveImage(ImageRef, TargetType, SaveSettings, StreamRef)
{
    return initialised ? Error::Internal : Error::NotInitialised;
}

Error release(Object *)
{
    return initialised ? Error::BadArgument : Error::NotInitialised;
}

} // namespace imaging
