// A certificate authority made by a test, and certificates it signs, written
// as PEM files for the server's --tlscert/--tlskey and for clients that
// trust the authority. Made with OpenSSL's own API (P-256 keys, SHA-256),
// so a test needs no tool and no file of its own. Test thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace quivane::testing {

class TestPki {
 public:
  // A new authority named `name`, valid from a day ago for ten years.
  explicit TestPki(const std::string& name = "Quivane Test CA");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // Writes the authority's certificate to `path` (for the clients).
  void WriteAuthority(const std::string& path) const;

  struct Leaf {
    std::string commonName = "localhost";
    // Validity, from now: an expired certificate has both in the past.
    std::chrono::hours notBefore = -std::chrono::hours(24);
    std::chrono::hours notAfter = std::chrono::hours(24 * 30);
    // The certificate file also holds the authority's certificate after the
    // server's own, as a chain.
    bool withChain = true;
  };
  // A server certificate for 127.0.0.1 and localhost, with a key of its
  // own, written to `certPath` and `keyPath`.
  void WriteServerPair(const std::string& certPath, const std::string& keyPath,
                       const Leaf& leaf) const;
  void WriteServerPair(const std::string& certPath, const std::string& keyPath) const {
    WriteServerPair(certPath, keyPath, Leaf{});
  }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quivane::testing
