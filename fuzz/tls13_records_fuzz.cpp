// TLS 1.3 records through the engine's own record layer, over a local
// socket pair: the input is a list of pieces, each sealed under the
// connection's keys (its inner plaintext as given, so that the content type
// and padding are the input's: application data, alerts, key updates,
// padding only, unknown types), sealed and then damaged, or written as raw
// bytes. The plaintext the engine reads is exactly the application data of
// the sealed records up to the first piece that is not one, then at most
// more of it; the engine never reads past a failure, and every record it
// refuses ends the connection. The opener alone: what it seals opens back
// to the same type and bytes, and a record with any byte changed does not
// open.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "net/tls/tls13_records.h"
#include "net/tls/tls_engine.h"

namespace asio = boost::asio;
using quivane::net::IoResult;
using quivane::net::kApplicationData;
using quivane::net::kTls13Header;
using quivane::net::kTls13MaxPlaintext;
using quivane::net::kTls13Overhead;
using quivane::net::Tls13Records;
using quivane::net::TlsEngine;

namespace {

constexpr uint32_t kSuites[] = {Tls13Records::kAes128Gcm, Tls13Records::kAes256Gcm,
                                Tls13Records::kChaCha20Poly1305};

std::string Secret(uint32_t suite) {
  return std::string(suite == Tls13Records::kAes256Gcm ? 48 : 32, '\x5a');
}

// Seals `inner` (the plaintext followed by its content type and padding)
// as one record.
std::vector<uint8_t> SealInner(Tls13Records& sealer, const uint8_t* inner, size_t size) {
  std::vector<uint8_t> record(kTls13Overhead + size);
  std::memcpy(record.data() + kTls13Header, inner, size);
  // Sealed as "type 0" after the inner bytes: the zero is padding, and the
  // last byte of `inner` that is not zero is the type.
  const size_t length = sealer.Seal(0, record.data(), size);
  FUZZ_CHECK(length == record.size());
  return record;
}

void CheckOpener(uint32_t suite, const uint8_t* data, size_t size) {
  auto sealer = Tls13Records::MakeForTest(suite, Secret(suite));
  FUZZ_CHECK(sealer);
  const size_t n = std::min(size, kTls13MaxPlaintext);
  const uint8_t type = size > 0 ? static_cast<uint8_t>(data[0] | 1) : kApplicationData;
  std::vector<uint8_t> record(kTls13Overhead + n);
  std::memcpy(record.data() + kTls13Header, data, n);
  FUZZ_CHECK(sealer->Seal(type, record.data(), n) == record.size());
  const Tls13Records::Opened opened = sealer->Open(record.data(), record.size());
  FUZZ_CHECK(opened.ok && opened.type == type && opened.size == n);
  FUZZ_CHECK(std::memcmp(opened.data, data, n) == 0);
  // The next record, with one byte changed (where the input says).
  std::memcpy(record.data() + kTls13Header, data, n);
  FUZZ_CHECK(sealer->Seal(type, record.data(), n) == record.size());
  const size_t at = size > 1 ? (static_cast<size_t>(data[1]) * 131) % record.size() : 0;
  record[at] ^= size > 2 ? (data[2] | 1) : 1;
  // (The header too: it is the additional data.)
  FUZZ_CHECK(!sealer->Open(record.data(), record.size()).ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t suite = kSuites[data[0] % std::size(kSuites)];
  CheckOpener(suite, data + 1, size - 1);

  auto sealer = Tls13Records::MakeForTest(suite, Secret(suite));
  std::string stream;
  std::string expected;
  bool clean = true;  // every piece so far an authentic application data record
  size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t kind = data[at] & 3;
    size_t length = (static_cast<size_t>(data[at + 1]) << 8 | data[at + 2]) % 2048;
    at += 3;
    length = std::min(length, size - at);
    const uint8_t* piece = data + at;
    at += length;
    if (kind == 1) {
      stream.append(reinterpret_cast<const char*>(piece), length);
      clean = false;
      continue;
    }
    std::vector<uint8_t> record;
    if (kind == 3) {
      // Plain application data.
      record.resize(kTls13Overhead + length);
      std::memcpy(record.data() + kTls13Header, piece, length);
      FUZZ_CHECK(sealer->Seal(kApplicationData, record.data(), length) == record.size());
      if (clean) expected.append(reinterpret_cast<const char*>(piece), length);
    } else {
      record = SealInner(*sealer, piece, length);
      if (kind == 2) {
        record[kTls13Header + length % (record.size() - kTls13Header)] ^= 0x80;
        clean = false;
      } else {
        // As application data only when its last non-zero byte says so,
        // and then it is the bytes before it.
        size_t end = length;
        while (end > 0 && piece[end - 1] == 0) --end;
        if (clean && end > 0 && piece[end - 1] == kApplicationData) {
          expected.append(reinterpret_cast<const char*>(piece), end - 1);
        } else {
          clean = false;
        }
      }
    }
    stream.append(reinterpret_cast<const char*>(record.data()), record.size());
  }

  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), pair[0]);
  TlsEngine engine(std::move(socket), Tls13Records::MakeForTest(suite, Secret(suite)));
  // The whole stream, then the end: it fits the pair's buffer.
  FUZZ_CHECK(::send(pair[1], stream.data(), stream.size(), 0) ==
             static_cast<ssize_t>(stream.size()));
  ::shutdown(pair[1], SHUT_WR);
  std::string read;
  // Reads of any room; a room from the input so that records straddle it.
  const size_t room = 1 + data[0] * 37;
  std::vector<uint8_t> into(room);
  // A read that took only records without application data (a key update,
  // an empty record) says to wait: the socket has more, so that happens at
  // most once per record.
  size_t waits = 0;
  for (;;) {
    const IoResult result = engine.Read(into.data(), room);
    if (result.bytes > 0) {
      FUZZ_CHECK(!result.error);
      read.append(reinterpret_cast<const char*>(into.data()), result.bytes);
      continue;
    }
    FUZZ_CHECK(result.error);
    if (result.error == asio::error::would_block) {
      FUZZ_CHECK(++waits <= stream.size() / kTls13Overhead + 1);
      continue;
    }
    // After the end or a failure, the same again.
    FUZZ_CHECK(engine.Read(into.data(), room).error == result.error);
    break;
  }
  if (clean) {
    FUZZ_CHECK(read == expected);
  } else {
    FUZZ_CHECK(read.compare(0, expected.size(), expected) == 0);
  }
  ::close(pair[1]);
  return 0;
}
