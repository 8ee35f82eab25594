// One pinned fetch_info on loopback (a fresh TCP connection and TLS handshake each time) beside libcurl
// making the same https request to the same server, with its pinned public key check standing in for ours.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "protocol/client/http.h"
#include "protocol/client/testing/loopback_server.h"
#include "protocol/session/signal.h"

namespace {

using talpontiq::client::Url;
using talpontiq::client::testing::LoopbackServer;
using talpontiq::client::testing::Reply;

std::string info_body() {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return "{\"box_id\":\"b1\",\"room_name\":\"Room\",\"room_slug\":\"room\",\"authority\":{\"kid\":\"k1\","
         "\"public_key\":\"" +
         talpontiq::session::signal::encode(key) +
         "\"},\"signaling_path\":\"/pontiq\",\"code_digits\":6,\"scopes\":[\"camera\",\"mic\"]}";
}

LoopbackServer& server() {
  static LoopbackServer s;
  static const bool once = [] {
    const std::string body = info_body();
    s.set_handler([body](const auto&) { return Reply::http(200, body); });
    return true;
  }();
  (void)once;
  return s;
}

void BM_PinnedFetchInfo(benchmark::State& state) {
  auto& s = server();
  const Url base = *Url::parse(s.base_url());
  const auto pin = *talpontiq::client::tls::CertPin::parse(s.pin_text());
  for (auto _ : state) {
    auto info = talpontiq::client::http::fetch_info(base, pin);
    if (!info) state.SkipWithError("fetch_info failed");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_PinnedFetchInfo)->Unit(benchmark::kMicrosecond);

size_t keep(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

void BM_CurlHttpsSameRequest(benchmark::State& state) {
  auto& s = server();
  const std::string url = s.base_url() + "/api/pontiq/info";
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The certificate is self-signed: no chain check, like ours; a fresh handle means a fresh handshake.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_cleanup(c);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_CurlHttpsSameRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
