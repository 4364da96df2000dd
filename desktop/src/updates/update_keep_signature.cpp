// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Minisign signatures over update archives, checked with libsodium.
//
// A public key file is an untrusted comment line and a key line: base64 of "Ed", the 8-byte key
// id and the 32-byte Ed25519 key. A signature file is an untrusted comment line, a signature
// line (base64 of "ED" for a BLAKE2b-512 prehash of the file or "Ed" for the file itself, the
// key id and the 64-byte signature), a "trusted comment: " line, and the base64 global
// signature over the signature bytes followed by the trusted comment.
#include <sodium.h>

#include "app_lib/updates/update_keep.hpp"
#include "common/utf8.hpp"

namespace app_lib::update_keep {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
// The prehash reads an archive file in pieces of this size.
constexpr std::size_t kPiece = 1 << 20;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::unexpected<std::string> bad(std::string_view why) {
  return common::fail("signature: " + std::string(why));
}

// Standard base64 with padding, the whole text. SECURITY: libsodium stops quietly at the first
// byte outside the alphabet (a newline, say) and still reports success, so the end it reached
// must be the end of the text; it refuses missing padding and non-zero leftover bits itself.
common::Result<std::string> base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return common::fail("invalid base64 encoding");
  }
  out.resize(len);
  return out;
}

// The base64 text of a whole minisign file, decoded to its (UTF-8) text.
common::Result<std::string> file_text(std::string_view encoded) {
  auto text = base64(encoded);
  if (!text) return common::fail("signature: " + text.error());
  if (!common::valid_utf8(*text)) return common::fail("signature: not utf-8");
  return text;
}

// The lines of a minisign file: at most one line end at the very end, "\r\n" accepted.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

std::string hex_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Minisign shows key ids as the little-endian number they are.
  for (std::size_t i = id.size(); i-- > 0;) {
    const auto b = static_cast<unsigned char>(id[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

common::Result<PublicKey> read_public_key(std::string_view text) {
  auto l = lines(text);
  if (l.size() < 2 || !l[0].starts_with(kUntrusted)) {
    return common::fail("invalid public key: expected an untrusted comment and a key line");
  }
  for (std::size_t i = 2; i < l.size(); ++i) {
    if (!l[i].empty()) return common::fail("invalid public key: unexpected text after the key");
  }
  auto raw = base64(l[1]);
  if (!raw) return common::fail("invalid public key: " + raw.error());
  if (raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) {
    return common::fail("invalid public key: wrong length");
  }
  if (raw->substr(0, 2) != "Ed") return common::fail("invalid public key: unknown algorithm");
  return PublicKey{raw->substr(2, kKeyIdBytes), raw->substr(2 + kKeyIdBytes)};
}

common::Result<Signature> read_signature(std::string_view text) {
  auto l = lines(text);
  if (l.size() < 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted)) {
    return common::fail(
        "invalid signature: expected an untrusted comment, a signature, a trusted comment and a "
        "global signature");
  }
  for (std::size_t i = 4; i < l.size(); ++i) {
    if (!l[i].empty()) return common::fail("invalid signature: unexpected text at its end");
  }
  auto raw = base64(l[1]);
  if (!raw) return common::fail("invalid signature: " + raw.error());
  if (raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) {
    return common::fail("invalid signature: wrong length");
  }
  Signature s;
  const std::string alg = raw->substr(0, 2);
  if (alg != "ED" && alg != "Ed") return common::fail("invalid signature: unknown algorithm");
  s.prehashed = alg == "ED";
  s.key_id = raw->substr(2, kKeyIdBytes);
  s.signature = raw->substr(2 + kKeyIdBytes);
  s.trusted_comment = std::string(l[2].substr(kTrusted.size()));
  auto global = base64(l[3]);
  if (!global) return common::fail("invalid signature: global signature: " + global.error());
  if (global->size() != crypto_sign_BYTES) {
    return common::fail("invalid signature: global signature: wrong length");
  }
  s.global_signature = std::move(*global);
  return s;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The key and the signature, decoded and matched to each other.
struct Checked {
  PublicKey key;
  Signature sig;
};

common::Result<Checked> check_texts(std::string_view signature, std::string_view public_key) {
  if (sodium_init() < 0) return bad("the cryptography library could not start");
  PLOVIK_ASSIGN_OR_RETURN(std::string key_text, file_text(public_key));
  auto key = read_public_key(key_text);
  if (!key) return bad(key.error());
  PLOVIK_ASSIGN_OR_RETURN(std::string sig_text, file_text(signature));
  auto sig = read_signature(sig_text);
  if (!sig) return bad(sig.error());
  // SECURITY: a signature of another key must not be tried against ours as if it were.
  if (sig->key_id != key->key_id) {
    return bad("the signature was made with key " + hex_id(sig->key_id) + ", not with key " +
               hex_id(key->key_id));
  }
  return Checked{std::move(*key), std::move(*sig)};
}

// `signed_data` is the archive itself (legacy) or its BLAKE2b-512 (prehashed).
common::Status verify_checked(const Checked& c, std::string_view signed_data) {
  if (crypto_sign_verify_detached(bytes(c.sig.signature), bytes(signed_data), signed_data.size(),
                                  bytes(c.key.key)) != 0) {
    return bad("the archive does not match its signature");
  }
  // SECURITY: the trusted comment is only trusted once its own signature holds.
  const std::string signed_comment = c.sig.signature + c.sig.trusted_comment;
  if (crypto_sign_verify_detached(bytes(c.sig.global_signature), bytes(signed_comment),
                                  signed_comment.size(), bytes(c.key.key)) != 0) {
    return bad("the trusted comment does not match its signature");
  }
  return {};
}

std::string_view digest_view(const unsigned char (&digest)[crypto_generichash_BYTES_MAX]) {
  return {reinterpret_cast<const char*>(digest), sizeof digest};
}

}  // namespace

common::Status verify_signature(std::string_view archive, std::string_view signature,
                                std::string_view public_key) {
  PLOVIK_ASSIGN_OR_RETURN(Checked c, check_texts(signature, public_key));
  if (!c.sig.prehashed) return verify_checked(c, archive);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes(archive), archive.size(), nullptr, 0);
  return verify_checked(c, digest_view(digest));
}

common::Status verify_signature(const Archive& archive, std::string_view signature,
                                std::string_view public_key) {
  PLOVIK_ASSIGN_OR_RETURN(Checked c, check_texts(signature, public_key));
  if (!c.sig.prehashed) {
    // Ed25519 over the raw file has no streaming form: the legacy scheme reads it whole.
    auto whole = archive.read_all();
    if (!whole) return bad("couldn't read the archive: " + whole.error());
    return verify_checked(c, *whole);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string piece(kPiece, '\0');
  for (std::uint64_t at = 0; at < archive.size();) {
    auto got = archive.read_at(at, piece);
    if (!got) return bad("couldn't read the archive: " + got.error());
    if (*got == 0) return bad("couldn't read the archive: it became shorter");
    crypto_generichash_update(&state, bytes(piece), *got);
    at += *got;
  }
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  return verify_checked(c, digest_view(digest));
}

}  // namespace app_lib::update_keep
