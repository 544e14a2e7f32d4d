/*
 * Gives the quality and write-status enums the names the outputs print, and maps a transaction's
 * FailureKind onto the quality of its samples or the status of a write. All four functions are
 * stateless switches, and none of them fails: a value outside its enum falls past the switch to a
 * last return.
 */
#include "acquire/records.h"

namespace kalvenor::acquire {

const char* qualityName(Quality quality)
{
    switch (quality) {
    case Quality::Ok:
        return "ok";
    case Quality::Timeout:
        return "timeout";
    case Quality::Exception:
        return "exception";
    case Quality::Malformed:
        return "malformed";
    case Quality::Link:
        return "link";
    }
    // Reached only for a value outside the named members, such as one cast from an integer.
    return "?";
}

Quality qualityOf(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None:
        return Quality::Ok;
    case FailureKind::Timeout:
        return Quality::Timeout;
    case FailureKind::Exception:
        return Quality::Exception;
    case FailureKind::Malformed:
        return Quality::Malformed;
    case FailureKind::Link:
        // Link breaks out to the shared return below, which also catches any unnamed value, so an
        // unknown failure is never reported as Ok.
        break;
    }
    return Quality::Link;
}

const char* writeStatusName(WriteStatus status)
{
    switch (status) {
    case WriteStatus::Ok:
        return "ok";
    case WriteStatus::Invalid:
        return "invalid";
    case WriteStatus::Busy:
        return "busy";
    case WriteStatus::Cancelled:
        return "cancelled";
    case WriteStatus::Link:
        return "link";
    case WriteStatus::Timeout:
        return "timeout";
    case WriteStatus::Malformed:
        return "malformed";
    case WriteStatus::Exception:
        return "exception";
    }
    return "?";
}

WriteStatus writeStatusOf(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None:
        return WriteStatus::Ok;
    case FailureKind::Timeout:
        return WriteStatus::Timeout;
    case FailureKind::Exception:
        return WriteStatus::Exception;
    case FailureKind::Malformed:
        return WriteStatus::Malformed;
    case FailureKind::Link:
        break;
    }
    return WriteStatus::Link;
}

} // namespace kalvenor::acquire
