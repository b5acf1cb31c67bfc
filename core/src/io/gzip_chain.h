// The two gzip chains put on every input and output:
//   source -> 8192-byte buffer -> gzip decoder -> 8192-byte buffer -> reader
//   writer -> 8192-byte buffer -> gzip encoder -> 8192-byte buffer -> sink
#pragma once

#include <memory>

#include "io/byte_source.h"

namespace quarrix {

// Reads the gzip header at once (so the source is read here); a header
// failure is returned by the first read, and the end of input after it.
// Exactly one member is decoded. The result is a BufferedSource.
std::unique_ptr<ByteSource> make_gzip_decoding_chain(std::unique_ptr<ByteSource> src);

// Level-6 member; flush() is a sync flush down to the sink. Releasing the
// chain empties the outer buffer, finishes the member, empties the inner
// buffer and releases the sink, in that order; errors there are dropped.
std::unique_ptr<ByteSink> make_gzip_encoding_chain(std::unique_ptr<ByteSink> sink);

}  // namespace quarrix
