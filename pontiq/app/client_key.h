#pragma once
// The helper's one P-256 signing key, kept across runs in a small JSON key file. The protocol
// library never sees the private key: it gets the public key and `signTrampoline`, and calls back
// for every signature. This system has no hardware key store, so every key is a software key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tlpq.h"

namespace pontiq::app {

class ClientKey {
 public:
  using Log = std::function<void(std::string_view)>;
  enum class Signer { software };

  // Always gives a usable key: the one in the file, or a new one (saved there when possible).
  // Without a path the key lives for this run only.
  static std::shared_ptr<ClientKey> load(const std::optional<std::string>& path, const Log& log);

  ~ClientKey();
  ClientKey(const ClientKey&) = delete;
  ClientKey& operator=(const ClientKey&) = delete;

  Signer signer() const { return Signer::software; }
  bool secureEnclave() const { return false; }
  // 0x04, X, Y (32 bytes each, big-endian).
  const std::array<uint8_t, 65>& publicKeyX963() const { return publicKey_; }
  // ECDSA P-256 over SHA-256 of the message: r then s, s in the lower half. Safe from any thread.
  std::optional<std::vector<uint8_t>> sign(std::span<const uint8_t> message) const;

  // The library's key handle, made by the first link that needs it and kept for the whole run.
  // Read and written on the command queue only.
  tlpq_key* handle = nullptr;

  // The callback context handed to the library: a strong reference it keeps for good. Only a
  // failed hand-over gives it back.
  static void* retainForLibrary(const std::shared_ptr<ClientKey>& key);
  static void releaseFromLibrary(void* context);

 private:
  struct Key;
  explicit ClientKey(std::unique_ptr<Key> key);
  static std::shared_ptr<ClientKey> read(const std::string& path, const Log& log);
  static std::shared_ptr<ClientKey> generate();
  static std::shared_ptr<ClientKey> fromScalar(std::span<const uint8_t> scalar);
  // Empty on success; otherwise the name of the error's type.
  static std::optional<std::string> save(const ClientKey& key, const std::string& path);

  std::unique_ptr<Key> key_;
  std::array<uint8_t, 65> publicKey_{};
};

// The library's signing callback (its type is the C interface's): 0 with the 64-byte signature in
// `output`, 1 (and `output` untouched) otherwise. Never logs.
extern "C" int32_t signTrampoline(void* context, const uint8_t* message, size_t length, uint8_t* output);

}  // namespace pontiq::app
