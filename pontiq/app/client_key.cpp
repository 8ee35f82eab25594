#include "pontiq/app/client_key.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "pontiq/core/json.h"
#include "pontiq/core/rules.h"

namespace pontiq::app {

namespace {

// A key file is under a hundred bytes; anything far larger is not one.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;
constexpr size_t kScalarBytes = 32;

void wipe(void* p, size_t n) {
  OPENSSL_cleanse(p, n);
}
void wipe(std::string& s) {
  wipe(s.data(), s.size());
}
void wipe(std::vector<uint8_t>& v) {
  wipe(v.data(), v.size());
}

template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* v) : p(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};
using BnCtx = Owned<BN_CTX, BN_CTX_free>;
using Bn = Owned<BIGNUM, BN_clear_free>;
using Group = Owned<EC_GROUP, EC_GROUP_free>;
using Point = Owned<EC_POINT, EC_POINT_free>;
using ParamBuild = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
// The private scalar sits in secure memory (its BIGNUM is a secure one), cleared when freed.
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Sig = Owned<ECDSA_SIG, ECDSA_SIG_free>;

Group p256() {
  return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// d*G in its uncompressed form, or nothing when d is not in 1..n-1.
std::optional<std::array<uint8_t, 65>> publicPoint(const EC_GROUP* group, const BIGNUM* d, BN_CTX* ctx) {
  if (BN_is_zero(d) || BN_is_negative(d) || BN_cmp(d, EC_GROUP_get0_order(group)) >= 0) return std::nullopt;
  Point q(EC_POINT_new(group));
  std::array<uint8_t, 65> out{};
  if (!q || EC_POINT_mul(group, q.get(), d, nullptr, nullptr, ctx) != 1 ||
      EC_POINT_point2oct(group, q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::string keyFileText(std::string_view base64) {
  // The key file's writer escapes every "/", as the files this helper has always written do.
  std::string out = R"({"version":1,"kind":"software","key":")";
  for (const char c : base64) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"}";
  return out;
}

enum class ReadOutcome { absent, unreadable, bytes };

// The file's bytes, read without following a link and without blocking on anything but a file.
ReadOutcome readKeyFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::absent : ReadOutcome::unreadable;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxKeyFileBytes;
  if (ok) {
    out.resize(kMaxKeyFileBytes + 1);
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == out.size()) break;
    }
    ok = ok && got <= kMaxKeyFileBytes;
    wipe(out.data() + got, out.size() - got);
    out.resize(got);
  }
  ::close(fd);
  return ok ? ReadOutcome::bytes : ReadOutcome::unreadable;
}

// Creates the missing directories on the way to the file, each 0700. False with errno set.
bool makeParentDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) == 0) {
      if (::chmod(dir.c_str(), 0700) != 0) return false;
      continue;
    }
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
  }
  return true;
}

}  // namespace

struct ClientKey::Key {
  EVP_PKEY* pkey = nullptr;
  std::array<uint8_t, kScalarBytes> scalar{};
  ~Key() {
    wipe(scalar.data(), scalar.size());
    EVP_PKEY_free(pkey);
  }
};

ClientKey::ClientKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
ClientKey::~ClientKey() = default;

std::shared_ptr<ClientKey> ClientKey::fromScalar(std::span<const uint8_t> scalar) {
  if (scalar.size() != kScalarBytes) return nullptr;
  const Group group = p256();
  BnCtx ctx(BN_CTX_new());
  Bn d(BN_secure_new());
  if (!group || !ctx || !d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get())) return nullptr;
  const auto pub = publicPoint(group.get(), d.get(), ctx.get());
  if (!pub) return nullptr;
  ParamBuild build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub->data(), pub->size()) != 1) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  auto key = std::make_unique<Key>();
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &key->pkey, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  std::copy(scalar.begin(), scalar.end(), key->scalar.begin());
  std::shared_ptr<ClientKey> out(new ClientKey(std::move(key)));
  out->publicKey_ = *pub;
  return out;
}

std::shared_ptr<ClientKey> ClientKey::generate() {
  const Group group = p256();
  BnCtx ctx(BN_CTX_new());
  Bn d(BN_secure_new());
  Bn p(BN_new());
  Bn y(BN_new());
  Bn mirrored(BN_new());
  if (!group || !ctx || !d || !p || !y || !mirrored ||
      EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get()) != 1) {
    return nullptr;
  }
  std::array<uint8_t, kScalarBytes> scalar{};
  std::shared_ptr<ClientKey> out;
  while (!out) {
    if (RAND_priv_bytes(scalar.data(), scalar.size()) != 1 || !BN_bin2bn(scalar.data(), scalar.size(), d.get())) break;
    const auto pub = publicPoint(group.get(), d.get(), ctx.get());
    if (!pub) continue;  // out of range: draw again
    // A compact key is fixed by X alone: its Y is the smaller of Y and p - Y. Where it is not,
    // n - d is, with the same X.
    if (!BN_bin2bn(pub->data() + 33, 32, y.get()) || BN_sub(mirrored.get(), p.get(), y.get()) != 1) break;
    if (BN_cmp(y.get(), mirrored.get()) > 0 && BN_sub(d.get(), EC_GROUP_get0_order(group.get()), d.get()) != 1) {
      break;
    }
    if (BN_bn2binpad(d.get(), scalar.data(), scalar.size()) != static_cast<int>(scalar.size())) break;
    out = fromScalar(scalar);
  }
  wipe(scalar.data(), scalar.size());
  return out;
}

std::optional<std::vector<uint8_t>> ClientKey::sign(std::span<const uint8_t> message) const {
  static const uint8_t kEmpty = 0;
  const uint8_t* data = message.empty() ? &kEmpty : message.data();
  MdCtx md(EVP_MD_CTX_new());
  size_t length = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length, data, message.size()) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> der(length);
  if (EVP_DigestSign(md.get(), der.data(), &length, data, message.size()) != 1) return std::nullopt;
  const unsigned char* p = der.data();
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) return std::nullopt;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::vector<uint8_t> raw(64);
  if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32) return std::nullopt;
  return core::lowSSignature(raw);
}

std::shared_ptr<ClientKey> ClientKey::read(const std::string& path, const Log& log) {
  std::string text;
  const ReadOutcome outcome = readKeyFile(path, text);
  if (outcome == ReadOutcome::absent) return nullptr;
  const auto unreadable = [&] {
    wipe(text);
    log("room_link.key_unreadable action=replace");
    return nullptr;
  };
  if (outcome == ReadOutcome::unreadable) return unreadable();
  auto json = core::parseJson(text);
  wipe(text);
  if (!json || !json->isObject()) return unreadable();
  const auto* version = json->find("version");
  const auto* kind = json->find("kind");
  const auto* key = json->find("key");
  if (!version || !version->isNumber() || !kind || !kind->isString() || !key || !key->isString()) {
    return unreadable();
  }
  // The parsed text holds the secret too.
  auto& keyText = const_cast<std::string&>(*key->asString());
  auto bytes = tal::base::decodeBase64(keyText);
  wipe(keyText);
  if (core::jsonInteger(version) != 1 || !bytes) {
    if (bytes) wipe(*bytes);
    return unreadable();
  }
  std::shared_ptr<ClientKey> out;
  if (*kind->asString() == "secure-enclave") {
    // No key store here can take such a key back.
    log("room_link.key_unusable kind=secure-enclave action=replace");
  } else if (*kind->asString() == "software") {
    out = fromScalar(*bytes);
    if (!out) log("room_link.key_unusable kind=software action=replace");
  } else {
    log("room_link.key_unreadable action=replace");
  }
  wipe(*bytes);
  return out;
}

std::optional<std::string> ClientKey::save(const ClientKey& key, const std::string& path) {
  std::string base64 = tal::base::encodeBase64(key.key_->scalar);
  std::string text = keyFileText(base64);
  wipe(base64);
  std::optional<std::string> error;
  if (!makeParentDirectories(path)) {
    error = "POSIXError";
  } else if (!tal::base::writeFileAtomically(path, text,
                                             {.mode = 0600, .syncDirectory = false, .pidTemporaryName = true})) {
    error = "POSIXError";
  }
  wipe(text);
  return error;
}

std::shared_ptr<ClientKey> ClientKey::load(const std::optional<std::string>& path, const Log& log) {
  const auto say = [&](std::string_view line) {
    if (log) log(line);
  };
  if (!path) {
    auto key = generate();
    say(std::string("room_link.key_ephemeral reason=no-key-file secure_enclave=") +
        (key->secureEnclave() ? "true" : "false"));
    return key;
  }
  if (auto key = read(*path, Log(say))) return key;
  auto key = generate();
  // A device, FIFO, socket or directory at the path is not a damaged key file: it is left alone and the
  // new key serves this run only.
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    say("room_link.key_save_failed error=POSIXError action=ephemeral");
    return key;
  }
  if (const auto error = save(*key, *path)) {
    say("room_link.key_save_failed error=" + *error + " action=ephemeral");
  } else {
    say(std::string("room_link.key_created secure_enclave=") + (key->secureEnclave() ? "true" : "false"));
  }
  return key;
}

void* ClientKey::retainForLibrary(const std::shared_ptr<ClientKey>& key) {
  return new std::shared_ptr<ClientKey>(key);
}

void ClientKey::releaseFromLibrary(void* context) {
  delete static_cast<std::shared_ptr<ClientKey>*>(context);
}

static_assert(std::is_same_v<decltype(&signTrampoline), tlpq_sign_callback>);

extern "C" int32_t signTrampoline(void* context, const uint8_t* message, size_t length, uint8_t* output) {
  if (!context || !output) return 1;
  if (!message && length != 0) return 1;
  const std::vector<uint8_t> copy = message ? std::vector<uint8_t>(message, message + length) : std::vector<uint8_t>();
  // A strong reference for the whole call, whatever the library does with its own meanwhile.
  const std::shared_ptr<ClientKey> key = *static_cast<const std::shared_ptr<ClientKey>*>(context);
  if (!key) return 1;
  const auto signature = key->sign(copy);
  if (!signature || signature->size() != 64) return 1;
  std::memcpy(output, signature->data(), 64);
  return 0;
}

}  // namespace pontiq::app
