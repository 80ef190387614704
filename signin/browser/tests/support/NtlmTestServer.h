#pragma once
// A small loopback web server whose page asks for NTLM: it answers the negotiate message with a fixed
// challenge and accepts the authenticate message only when its NTLMv2 proof was made with the
// expected password. It records the user names of the authenticate messages it saw.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::signin_browser::test {

namespace ntlm {

using Bytes = std::string;

// MD4 (the NT hash of a password); small enough to carry here.
inline Bytes Md4(const Bytes& input) {
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  auto rotl = [](uint32_t v, int s) { return (v << s) | (v >> (32 - s)); };
  Bytes msg = input;
  const uint64_t bits = static_cast<uint64_t>(input.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 0; i < 8; ++i) msg.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  uint32_t a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
  for (size_t block = 0; block < msg.size(); block += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + block + 4 * i);
      x[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    uint32_t a = a0, b = b0, c = c0, d = d0;
    const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
      const uint32_t t = rotl(a + f(b, c, d) + x[i], r1[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    const int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
      const uint32_t t = rotl(a + g(b, c, d) + x[o2[i]] + 0x5a827999, r2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      const uint32_t t = rotl(a + h(b, c, d) + x[o3[i]] + 0x6ed9eba1, r3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    a0 += a, b0 += b, c0 += c, d0 += d;
  }
  Bytes out;
  for (uint32_t v : {a0, b0, c0, d0}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

inline Bytes HmacMd5(const Bytes& key, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return Bytes(reinterpret_cast<char*>(out), length);
}

inline std::string Base64(const Bytes& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Decoded base64 ("" when it is not base64).
inline Bytes Unbase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return "";
  Bytes out(3 * text.size() / 4 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t length = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;  // padding decodes to zeros
  out.resize(length);
  return out;
}

inline Bytes Utf16(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

inline std::string Ascii(const Bytes& utf16) {
  std::string out;
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) out.push_back(utf16[i]);
  return out;
}

inline uint32_t Le(const Bytes& b, size_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline void PutLe(Bytes& b, uint32_t v, int size) {
  for (int i = 0; i < size; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A security buffer (length, allocated, offset) at `at`; false when it points outside the message.
inline bool Field(const Bytes& message, size_t at, Bytes& out) {
  if (message.size() < at + 8) return false;
  const uint32_t length = Le(message, at, 2), offset = Le(message, at + 4, 4);
  if (offset > message.size() || length > message.size() - offset) return false;
  out = message.substr(offset, length);
  return true;
}

inline const Bytes& ServerChallenge() {
  static const Bytes challenge("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  return challenge;
}

// The challenge message: unicode, NTLM, extended session security and a target information list.
inline Bytes ChallengeMessage() {
  Bytes info;
  PutLe(info, 2, 2);  // NetBIOS domain name
  const Bytes domain = Utf16("KSKT");
  PutLe(info, static_cast<uint32_t>(domain.size()), 2);
  info += domain;
  PutLe(info, 0, 4);  // end of list
  Bytes m("NTLMSSP\0", 8);
  PutLe(m, 2, 4);
  const uint32_t payload = 56;
  PutLe(m, 0, 2), PutLe(m, 0, 2), PutLe(m, payload, 4);  // target name: none
  PutLe(m, 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00080000 | 0x00800000, 4);
  m += ServerChallenge();
  m += Bytes(8, '\0');
  PutLe(m, static_cast<uint32_t>(info.size()), 2), PutLe(m, static_cast<uint32_t>(info.size()), 2);
  PutLe(m, payload, 4);
  m += Bytes(8, '\0');  // version
  m += info;
  return m;
}

}  // namespace ntlm

class NtlmTestServer {
 public:
  explicit NtlmTestServer(std::string password) : password_(std::move(password)) {
    server_.Get("/private.html", [this](const httplib::Request& request, httplib::Response& response) {
      Answer(request, response);
    });
    // NTLM keeps its connection from the negotiate to the authenticate message; a short keep-alive
    // lets the server stop soon after.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~NtlmTestServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/private.html"; }
  // User names of the authenticate messages, and whether each proof held.
  std::vector<std::pair<std::string, bool>> Attempts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return attempts_;
  }

 private:
  void Refuse(httplib::Response& response, const std::string& challenge) {
    response.status = 401;
    response.set_header("WWW-Authenticate", challenge.empty() ? "NTLM" : "NTLM " + challenge);
    response.set_content("<html><body>refused</body></html>", "text/html");
  }
  void Answer(const httplib::Request& request, httplib::Response& response) {
    const std::string header = request.get_header_value("Authorization");
    if (header.rfind("NTLM ", 0) != 0) return Refuse(response, "");
    const ntlm::Bytes message = ntlm::Unbase64(header.substr(5));
    if (message.size() < 12 || message.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) return Refuse(response, "");
    const uint32_t type = ntlm::Le(message, 8, 4);
    if (type == 1) return Refuse(response, ntlm::Base64(ntlm::ChallengeMessage()));
    ntlm::Bytes nt, domain, user;
    if (type != 3 || !ntlm::Field(message, 20, nt) || !ntlm::Field(message, 28, domain) ||
        !ntlm::Field(message, 36, user) || nt.size() <= 16) {
      return Refuse(response, "");
    }
    // NTLMv2: the proof is HMAC-MD5 over the server's challenge and the client's blob, keyed by the
    // hash of the password, the upper-case user name and the domain.
    std::string upper = ntlm::Ascii(user);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const ntlm::Bytes key = ntlm::HmacMd5(ntlm::Md4(ntlm::Utf16(password_)), ntlm::Utf16(upper) + domain);
    const bool proven = ntlm::HmacMd5(key, ntlm::ServerChallenge() + nt.substr(16)) == nt.substr(0, 16);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      attempts_.emplace_back(ntlm::Ascii(user), proven);
    }
    if (!proven) return Refuse(response, "");
    response.set_content("<html><body>welcome " + ntlm::Ascii(user) + "</body></html>", "text/html");
  }

  std::string password_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> attempts_;
};

}  // namespace kivo::signin_browser::test
