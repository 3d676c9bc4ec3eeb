/*
 * Passes each read or write, with the buffer list and type-erased handler built by the header's
 * templates, to the TLS stream if there is one, else to plain TCP.
 */
#include "net/tls/stream.h"

namespace quivane::net {

void ClientStream::StartRead(const stream_internal::MutableBuffers& buffers,
                             stream_internal::IoHandler handler) {
  // Without `tls_`, `plain_` must be set: no call may follow a move into UpgradedStream.
  if (tls_) {
    tls_->async_read_some(buffers, std::move(handler));
  } else {
    plain_->async_read_some(buffers, std::move(handler));
  }
}

void ClientStream::StartWrite(const stream_internal::ConstBuffers& buffers,
                              stream_internal::IoHandler handler) {
  if (tls_) {
    tls_->async_write_some(buffers, std::move(handler));
  } else {
    plain_->async_write_some(buffers, std::move(handler));
  }
}

}  // namespace quivane::net
