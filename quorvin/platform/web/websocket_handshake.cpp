/*
 * Computes and checks the opening handshake's keys, and reads comma-separated header values.
 * AcceptKey hashes the key plus a fixed string with OpenSSL's SHA-1 and encodes the digest with
 * the local Base64, which NewKey also uses for sixteen random bytes. HasToken and ChooseProtocol
 * both walk a header list with ForEachToken, whose callback ends the walk by returning true.
 * CheckUpgrade runs its tests in a fixed order and returns the first refusal, or a zero status.
 */
#include "quorvin/platform/web/websocket_handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>

#include "quorvin/platform/core/text.h"

namespace quorvin::web::websocket {

namespace {

// The fixed string RFC 6455 appends to every key before hashing; both sides must use the same one.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with '=' padding, in which each 3 bytes give 4 characters. 16 bytes make 5 full
// groups and one lone byte, so 24 characters ending in "=="; a 20-byte SHA-1 digest gives 28
// characters ending in one '='.
std::string Base64(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    // Positions past the end count as zero, and the i + 1 and i + 2 tests turn their characters
    // into padding.
    const std::uint32_t b = (std::uint32_t{bytes[i]} << 16) | (i + 1 < n ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                            (i + 2 < n ? std::uint32_t{bytes[i + 2]} : 0);
    out.push_back(kAlphabet[(b >> 18) & 63]);
    out.push_back(kAlphabet[(b >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(b >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[b & 63] : '=');
  }
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strips only spaces and tabs, the whitespace that may surround a header value.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `each` on every non-empty trimmed item in order, so "a, ,b" yields a and b; it stops early
// once `each` returns true.
template <class Each>
void ForEachToken(std::string_view value, Each each) {
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view token = Trim(value.substr(0, comma));
    if (!token.empty() && each(token)) return;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string AcceptKey(std::string_view key) {
  std::string text(key);
  text.append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest sets `length` to the digest's size, 20 for SHA-1.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  return Base64(digest, length);
}

std::string NewKey() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; any other value takes the fallback.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The key only proves that the server read this handshake; it guards no secret.
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  return Base64(bytes, sizeof bytes);
}

bool ValidKey(std::string_view key) {
  key = Trim(key);
  // 16 bytes make 22 characters and two '=' of padding; the last character carries 2 bits.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (std::size_t i = 0; i < 22; ++i) {
    if (!IsBase64Char(key[i])) return false;
  }
  // Index 21 carries 6 bits of which only the top 2 are data, so its low 4 must be zero. That
  // allows the values 0, 16, 32 and 48, which the alphabet writes as A, Q, g and w.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

bool HasToken(std::string_view value, std::string_view token) {
  bool found = false;
  // The lambda stores each comparison and returns it, so the walk stops at the first match with
  // found true.
  ForEachToken(value, [&](std::string_view t) { return found = platform::SameText(t, token); });
  return found;
}

// The first failing test answers, in this order: method, HTTP/1.1, Upgrade token (426), Connection
// token, version (426 unless exactly 13 after trimming), then the key.
UpgradeRefusal CheckUpgrade(const UpgradeRequest& r) {
  if (!platform::SameText(r.method, "GET")) return {400, "A WebSocket opens with a GET request."};
  if (!r.http11) return {400, "A WebSocket opens with an HTTP/1.1 request."};
  if (!HasToken(r.upgrade, "websocket")) return {426, "This address speaks WebSocket only: the request asks for no upgrade to it."};
  if (!HasToken(r.connection, "upgrade")) return {400, "The request's Connection header does not name upgrade."};
  if (Trim(r.ws_version) != "13") {
    return {426, "This server speaks WebSocket version 13; the request asks for version \"" +
                     std::string(Trim(r.ws_version)) + "\"."};
  }
  if (!ValidKey(r.key)) return {400, "The request's Sec-WebSocket-Key is missing or not 16 bytes in base64."};
  return {};
}

// The client's order decides: its first token that appears in `supported`, compared exactly, wins.
std::string ChooseProtocol(std::string_view offered, const std::vector<std::string>& supported) {
  std::string chosen;
  ForEachToken(offered, [&](std::string_view t) {
    for (const std::string& s : supported) {
      if (s == t) {
        chosen = s;
        return true;
      }
    }
    return false;
  });
  return chosen;
}

}  // namespace quorvin::web::websocket
