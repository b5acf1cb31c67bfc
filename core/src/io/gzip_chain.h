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

// Level-6 member; flush() is a sync flush down to the sink. finish() empties
// the outer buffer, finishes the member, empties the inner buffer and
// finishes the sink, in that order, reporting the first error. Releasing the
// chain unfinished does the same but drops the errors and releases the sink
// without finishing it.
std::unique_ptr<ByteSink> make_gzip_encoding_chain(std::unique_ptr<ByteSink> sink);

// A sink that writes to and flushes `sink` without owning it, so that a
// writer can be released before its output is finished.
std::unique_ptr<ByteSink> borrow_sink(ByteSink& sink);

}  // namespace quarrix
