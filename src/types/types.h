// Scalars every record shares: the millisecond timestamp and the
// time-ordered text identifier. Pure values; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/timefmt.h"

namespace quillfen::types {

// EpochMs counts milliseconds since 1970-01-01T00:00:00Z; 0 means no time.
using EpochMs = int64_t;

// ID is a text identifier; NewULIDLike mints them as 12 hex digits of time
// followed by 16 hex digits of random data.
using ID = std::string;

// NowEpochMs reads the wall clock, dropping the sub-millisecond part.
EpochMs NowEpochMs();

// NewULIDLike mints an identifier that sorts by its minting millisecond. The
// random source is treated as infallible: should it ever fail, the process
// stops rather than hand out a guessable identifier.
ID NewULIDLike();
// NewULIDLikeAt mints an identifier for the given time (NewULIDLike's clock
// reading); the random part still comes from the secure source.
ID NewULIDLikeAt(EpochMs at);

WallTime Time(EpochMs ms);
std::string RFC3339(EpochMs ms);  // as FormatRFC3339Nano
bool Valid(EpochMs ms);           // a time after the epoch
// ValidID reports whether id has the shape NewULIDLike mints.
bool ValidID(const ID& id);

}  // namespace quillfen::types
