// The client's side of permessage-deflate (see client_deflate.h).
#include "support/client_deflate.h"

#include <gtest/gtest.h>

namespace quivane::testing {

std::string Deflate(const std::string& bytes, int level) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or checksum, over a 32 KiB
  // window.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, bytes.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  // The sync flush ends in an empty stored block, 00 00 ff ff; Inflate appends those bytes again.
  out.resize(z.total_out - 4);
  deflateEnd(&z);
  return out;
}

std::optional<std::string> Inflate(const std::string& payload) {
  // Each call starts a new stream, so a payload that refers back to an earlier message fails to
  // inflate.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  const std::string input = payload + std::string("\0\0\xff\xff", 4);
  std::string out(64 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_SYNC_FLUSH);
  // Input left over means the output filled up or the stream ended early.
  const bool whole = (result == Z_OK || result == Z_STREAM_END) && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace quivane::testing
