// permessage-deflate with zlib: raw deflate streams, the full window, one
// deflater and one inflater per thread, reset for every message.
#include "net/ws/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/url.h"

namespace quivane::net::ws {

namespace {

constexpr std::string_view kExtensionName = "permessage-deflate";
constexpr const char* kAnswer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// zlib's largest window, 32 KiB: what every client may use and what our
// one shared compressed form is made with.
constexpr int kWindowBits = 15;
// Fast compression: a message is compressed once for all its subscribers,
// but with few of them the cost is the publisher's alone; level 1 gets most
// of the gain on the text messages that compress at all.
constexpr int kDeflateLevel = 1;
// Inflated output is produced this much at a time, so that a message too
// large for the limit is stopped within one step of it.
constexpr size_t kInflateStep = 64 * 1024;

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits `text` at each `separator` that is not inside a quoted string.
// False when a quoted string is not closed.
bool SplitOutsideQuotes(std::string_view text, char separator,
                        std::vector<std::string_view>& parts) {
  parts.clear();
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted) return false;
  parts.push_back(text.substr(start));
  return true;
}

// A parameter's value: a token, or a quoted string holding one (the
// extension's values are all tokens). Nothing when malformed.
std::optional<std::string> ParamValue(std::string_view raw) {
  raw = TrimBlanks(raw);
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string value;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      if (raw[i] == '\\') ++i;
      if (i + 1 >= raw.size()) return std::nullopt;
      value += raw[i];
    }
    if (!IsToken(value)) return std::nullopt;
    return value;
  }
  if (!IsToken(raw)) return std::nullopt;
  return std::string(raw);
}

// A window size parameter's value: 8 to 15, decimal, no leading zero.
std::optional<int> WindowBits(const std::string& value) {
  if (value.empty() || value.size() > 2 || value[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits < 8 || bits > 15) return std::nullopt;
  return bits;
}

// Whether the server can accept this offer's parameters.
bool AcceptableParams(const std::vector<std::string_view>& parts) {
  std::vector<std::string> seen;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view param = TrimBlanks(parts[i]);
    const size_t equals = param.find('=');
    std::string name(TrimBlanks(param.substr(0, equals)));
    if (!IsToken(name)) return false;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return false;
    seen.push_back(name);
    std::optional<std::string> value;
    if (equals != std::string_view::npos) {
      value = ParamValue(param.substr(equals + 1));
      if (!value) return false;
    }
    if (name == "server_no_context_takeover" || name == "client_no_context_takeover") {
      if (value) return false;
    } else if (name == "server_max_window_bits") {
      // Our one compressed form of a message uses the full window: a
      // client that cannot take it gets its messages uncompressed.
      if (!value || WindowBits(*value) != kWindowBits) return false;
    } else if (name == "client_max_window_bits") {
      if (value && !WindowBits(*value)) return false;
    } else {
      return false;
    }
  }
  return true;
}

struct Deflater {
  z_stream stream{};
  Deflater() {
    if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -kWindowBits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&stream); }
};

struct Inflater {
  z_stream stream{};
  Inflater() {
    if (inflateInit2(&stream, -kWindowBits) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream); }
};

}  // namespace

std::optional<std::string> AnswerDeflateOffers(std::string_view offers) {
  std::vector<std::string_view> list;
  if (!SplitOutsideQuotes(offers, ',', list)) return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::string_view offer : list) {
    if (!SplitOutsideQuotes(offer, ';', parts)) continue;
    if (!EqualsIgnoringCase(TrimBlanks(parts[0]), kExtensionName)) continue;
    if (AcceptableParams(parts)) return std::string(kAnswer);
  }
  return std::nullopt;
}

std::optional<std::string> DeflateMessage(std::string_view payload) {
  thread_local Deflater deflater;
  z_stream& z = deflater.stream;
  deflateReset(&z);
  std::string out(deflateBound(&z, static_cast<uLong>(payload.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One sync flush ends the message on a byte boundary with an empty stored
  // block, whose four bytes the receiver adds back.
  if (deflate(&z, Z_SYNC_FLUSH) != Z_OK || z.avail_in != 0 || z.avail_out == 0) {
    return std::nullopt;
  }
  const size_t produced = static_cast<size_t>(z.total_out);
  if (produced < 4 ||
      std::string_view(out.data() + produced - 4, 4) != std::string_view("\0\0\xff\xff", 4)) {
    return std::nullopt;
  }
  if (produced - 4 >= payload.size()) return std::nullopt;
  return out.substr(0, produced - 4);
}

const std::string* DeflatedForm(const Message& message) {
  return message.Deflated([](const std::string& bytes) { return DeflateMessage(bytes); });
}

namespace {

constexpr char kTail[4] = {0, 0, '\xff', '\xff'};

Inflater& ThreadInflater() {
  thread_local Inflater inflater;
  return inflater;
}

}  // namespace

// A copy of the thread's inflater, for a message that outlasts a slice.
struct MessageInflater::State {
  z_stream stream{};
  explicit State(z_stream& source) {
    if (inflateCopy(&stream, &source) != Z_OK) throw std::bad_alloc();
  }
  ~State() { inflateEnd(&stream); }
};

MessageInflater::MessageInflater() = default;
MessageInflater::~MessageInflater() = default;

void MessageInflater::Begin(std::string_view compressed) {
  Reset();
  compressed_ = compressed;
  begun_ = true;
}

void MessageInflater::Reset() {
  own_.reset();
  compressed_ = {};
  begun_ = started_ = onTail_ = false;
}

MessageInflater::Step MessageInflater::Inflate(std::string& out, size_t room) {
  z_stream* z = own_ ? &own_->stream : &ThreadInflater().stream;
  if (!started_) {
    // The thread's inflater is this message's only within this call.
    started_ = true;
    inflateReset(z);
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed_.data()));
    z->avail_in = static_cast<uInt>(compressed_.size());
  }
  const size_t at = out.size();
  out.resize(at + room);
  z->next_out = reinterpret_cast<Bytef*>(out.data() + at);
  z->avail_out = static_cast<uInt>(room);
  Step step;
  for (;;) {
    if (z->avail_in == 0 && !onTail_) {
      // The message's end as the sender took it off: an empty stored block.
      onTail_ = true;
      z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kTail));
      z->avail_in = sizeof(kTail);
    }
    const int result = inflate(z, Z_SYNC_FLUSH);
    if (result == Z_STREAM_END) {
      step = Step::kDone;
      break;
    }
    if (result != Z_OK && result != Z_BUF_ERROR) {
      step = Step::kCorrupt;
      break;
    }
    if (z->avail_out == 0) {
      step = Step::kMore;  // the room is used up; zlib may hold more
      break;
    }
    if (z->avail_in == 0) {
      if (!onTail_) continue;
      // All taken and all it gave written out: the added empty block
      // leaves a whole message at a block's end, one cut short does not.
      step = (z->data_type & 128) != 0 ? Step::kDone : Step::kCorrupt;
      break;
    }
    if (result == Z_BUF_ERROR) {
      step = Step::kCorrupt;  // input left and room left, and no progress
      break;
    }
  }
  out.resize(at + room - z->avail_out);
  if (step == Step::kMore && !own_) own_ = std::make_unique<State>(*z);
  if (step != Step::kMore) Reset();
  return step;
}

InflateOutcome InflateMessage(std::string_view compressed, uint64_t limit, std::string& out) {
  out.clear();
  MessageInflater inflater;
  inflater.Begin(compressed);
  for (;;) {
    const size_t room =
        static_cast<size_t>(std::min<uint64_t>(kInflateStep, limit + 1 - out.size()));
    const MessageInflater::Step step = inflater.Inflate(out, room);
    if (out.size() > limit) return InflateOutcome::kTooBig;
    if (step == MessageInflater::Step::kDone) return InflateOutcome::kInflated;
    if (step == MessageInflater::Step::kCorrupt) return InflateOutcome::kCorrupt;
  }
}

}  // namespace quivane::net::ws
