// Our association against an independent SCTP implementation (the system's usrsctp, as
// browsers have long used it): handshake, channel establishment, data both ways over a lossy
// link, channel close by stream reset, and shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <deque>
#include <map>

#include "base/testing/lossy_pipe.h"
#include "protocol/rtc/sctp/association.h"
#include "protocol/rtc/sctp/dcep.h"

namespace talpontiq::rtc::sctp {
namespace {

constexpr int64_t kMs = 1'000'000;

struct Remote {
  std::deque<std::vector<uint8_t>> out;  // packets usrsctp sent
  struct Message {
    uint16_t stream;
    uint32_t ppid;
    std::vector<uint8_t> bytes;
  };
  std::vector<Message> messages;
  std::vector<uint8_t> partial;
  bool up = false;
  bool shutdownComplete = false;
  std::vector<uint16_t> incomingResets;
};
Remote* gRemote = nullptr;

int onOutput(void*, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* p = static_cast<const uint8_t*>(buffer);
  if (gRemote) gRemote->out.emplace_back(p, p + length);
  return 0;
}

int onReceive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info, int flags,
              void*) {
  if (!data) return 1;
  auto* p = static_cast<const uint8_t*>(data);
  if (flags & MSG_NOTIFICATION) {
    sctp_notification n;
    std::memcpy(&n, p, std::min(length, sizeof(n)));
    if (n.sn_header.sn_type == SCTP_ASSOC_CHANGE) {
      if (n.sn_assoc_change.sac_state == SCTP_COMM_UP) gRemote->up = true;
      if (n.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP) gRemote->shutdownComplete = true;
    } else if (n.sn_header.sn_type == SCTP_STREAM_RESET_EVENT &&
               (n.sn_strreset_event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) {
      const size_t count = (length - sizeof(sctp_stream_reset_event)) / 2;
      for (size_t i = 0; i < count; ++i) {
        uint16_t s;
        std::memcpy(&s, p + sizeof(sctp_stream_reset_event) + 2 * i, 2);
        gRemote->incomingResets.push_back(s);
      }
    }
  } else {
    gRemote->partial.insert(gRemote->partial.end(), p, p + length);
    if (flags & MSG_EOR) {
      gRemote->messages.push_back({info.rcv_sid, ntohl(info.rcv_ppid), std::move(gRemote->partial)});
      gRemote->partial = {};
    }
  }
  free(data);
  return 1;
}

template <typename T>
void setOption(struct socket* s, int level, int name, const T& v) {
  ASSERT_EQ(usrsctp_setsockopt(s, level, name, &v, sizeof(v)), 0) << name;
}

std::vector<uint8_t> message(uint32_t i) {
  std::vector<uint8_t> m(1 + (i * 2654435761u) % 20000);
  for (size_t k = 0; k < m.size(); ++k) m[k] = static_cast<uint8_t>(i * 31 + k);
  return m;
}

TEST(UsrsctpInterop, ChannelDataResetAndShutdown) {
  static bool started = [] {
    usrsctp_init_nothreads(0, &onOutput, nullptr);
    return true;
  }();
  (void)started;
  Remote remote;
  gRemote = &remote;
  void* addr = &remote;
  usrsctp_register_address(addr);
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &onReceive, nullptr, 0, nullptr);
  ASSERT_TRUE(s);
  usrsctp_set_non_blocking(s, 1);
  setOption(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET,
            sctp_assoc_value{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ});
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    setOption(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  setOption(s, IPPROTO_SCTP, SCTP_INITMSG, sctp_initmsg{1024, 1024, 0, 0});
  sockaddr_conn sconn{};
  sconn.sconn_family = AF_CONN;
  sconn.sconn_port = htons(5000);
  sconn.sconn_addr = addr;
  ASSERT_EQ(usrsctp_bind(s, reinterpret_cast<sockaddr*>(&sconn), sizeof(sconn)), 0);

  Config config;
  config.role = Role::Server;
  int64_t now = 1'000'000 * kMs;
  auto ours = std::move(*Association::create(config, now));
  std::deque<Event> events;

  tal::base::testing::LinkConditions lossy;
  lossy.loss = 0.02;
  lossy.reorder = 0.03;
  lossy.delayNanos = 5 * kMs;
  lossy.reorderNanos = 10 * kMs;
  lossy.seed = 7;
  tal::base::testing::LossyPipe toUs(lossy);
  lossy.seed = 8;
  tal::base::testing::LossyPipe toThem(lossy);

  auto pump = [&] {
    for (;;) {
      Output o = ours->pollOutput();
      if (std::holds_alternative<Timeout>(o)) break;
      if (auto* t = std::get_if<Transmit>(&o))
        toThem.send(now, std::move(t->packet));
      else
        events.push_back(std::move(std::get<Event>(o)));
    }
    while (!remote.out.empty()) {
      toUs.send(now, std::move(remote.out.front()));
      remote.out.pop_front();
    }
  };
  // Steps of 1 ms: usrsctp cannot say when its next timer is due.
  auto runUntil = [&](auto done, int64_t maxNanos) {
    const int64_t end = now + maxNanos;
    while (!done() && now < end) {
      now += kMs;
      usrsctp_handle_timers(1);
      for (auto& p : toUs.receive(now)) ours->handleInput(now, p);
      for (auto& p : toThem.receive(now)) usrsctp_conninput(addr, p.data(), p.size(), 0);
      ours->handleTimeout(now);
      pump();
    }
    return done();
  };
  auto has = [&](auto pred) {
    for (const auto& e : events)
      if (pred(e)) return true;
    return false;
  };

  ASSERT_TRUE(ours->connect(now));
  ASSERT_TRUE(usrsctp_connect(s, reinterpret_cast<sockaddr*>(&sconn), sizeof(sconn)) == 0 || errno == EINPROGRESS);
  pump();
  ASSERT_TRUE(
      runUntil([&] { return remote.up && has([](const Event& e) { return std::holds_alternative<Connected>(e); }); },
               30'000 * kMs));

  auto sendRemote = [&](uint16_t stream, uint32_t ppid, const std::vector<uint8_t>& bytes) {
    sctp_sndinfo info{};
    info.snd_sid = stream;
    info.snd_ppid = htonl(ppid);
    return usrsctp_sendv(s, bytes.data(), bytes.size(), nullptr, 0, &info, sizeof(info), SCTP_SENDV_SNDINFO, 0) >= 0;
  };

  // The remote opens the channel (it is the DTLS client: an even stream) and we acknowledge.
  DcepOpen open;
  open.label = "pontiq";
  ASSERT_TRUE(sendRemote(0, kPpidDcep, encodeDcep(open)));
  pump();
  ASSERT_TRUE(runUntil([&] { return !remote.messages.empty(); }, 30'000 * kMs));
  EXPECT_EQ(remote.messages[0].ppid, kPpidDcep);
  EXPECT_EQ(remote.messages[0].bytes, std::vector<uint8_t>{0x02}) << "our acknowledgement";
  remote.messages.clear();
  ASSERT_TRUE(has([](const Event& e) {
    auto* o = std::get_if<ChannelOpen>(&e);
    return o && o->id == 0 && o->label == "pontiq";
  }));

  // What the remote may not do is dropped: an open on our parity of streams, a malformed open,
  // data on a stream without a channel. A proper open after them still works.
  events.clear();
  DcepOpen wrongParity;
  wrongParity.label = "odd";
  ASSERT_TRUE(sendRemote(1, kPpidDcep, encodeDcep(wrongParity)));
  ASSERT_TRUE(sendRemote(2, kPpidDcep, std::vector<uint8_t>{0x03, 0x00, 0x00}));
  ASSERT_TRUE(sendRemote(4, kPpidBinary, std::vector<uint8_t>{1, 2, 3}));
  DcepOpen second;
  second.label = "second";
  ASSERT_TRUE(sendRemote(6, kPpidDcep, encodeDcep(second)));
  pump();
  ASSERT_TRUE(runUntil([&] { return has([](const Event& e) { return std::holds_alternative<ChannelOpen>(e); }); },
                       30'000 * kMs));
  runUntil([] { return false; }, 200 * kMs);
  ASSERT_EQ(events.size(), 1u) << "only the proper open is reported";
  EXPECT_EQ(std::get<ChannelOpen>(events[0]).id, 6);
  EXPECT_EQ(std::get<ChannelOpen>(events[0]).label, "second");
  EXPECT_FALSE(ours->hasChannel(1));
  EXPECT_FALSE(ours->hasChannel(2));
  EXPECT_FALSE(ours->hasChannel(4));
  ASSERT_TRUE(runUntil([&] { return !remote.messages.empty(); }, 30'000 * kMs));
  EXPECT_EQ(remote.messages.size(), 1u) << "one acknowledgement, for stream 6";
  EXPECT_EQ(remote.messages[0].stream, 6);
  remote.messages.clear();
  events.clear();

  // Data both ways, over loss and reordering.
  constexpr uint32_t kCount = 150;
  uint32_t theirs = 0;
  uint32_t mine = 0;
  std::vector<std::vector<uint8_t>> got;
  ASSERT_TRUE(runUntil(
      [&] {
        while (theirs < kCount && sendRemote(0, kPpidBinary, message(theirs))) ++theirs;
        while (mine < kCount) {
          auto r = ours->send(now, 0, message(1000 + mine));
          if (!r || !*r) break;
          ++mine;
        }
        for (auto& e : events)
          if (auto* d = std::get_if<ChannelData>(&e)) got.push_back(std::move(d->bytes));
        std::erase_if(events, [](const Event& e) { return std::holds_alternative<ChannelData>(e); });
        return got.size() == kCount && remote.messages.size() == kCount;
      },
      600'000 * kMs));
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(got[i], message(i)) << i;
    ASSERT_EQ(remote.messages[i].bytes, message(1000 + i)) << i;
    ASSERT_EQ(remote.messages[i].ppid, kPpidBinary);
  }
  EXPECT_GT(toUs.dropped() + toThem.dropped(), 0u);

  // We close the channel; the remote sees its incoming stream reset and resets its own.
  ASSERT_TRUE(ours->closeChannel(now, 0));
  ASSERT_TRUE(runUntil([&] { return !remote.incomingResets.empty(); }, 30'000 * kMs));
  EXPECT_EQ(remote.incomingResets[0], 0);
  std::vector<uint8_t> reset(sizeof(sctp_reset_streams) + 2);
  auto* req = reinterpret_cast<sctp_reset_streams*>(reset.data());
  req->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  req->srs_number_streams = 1;
  req->srs_stream_list[0] = 0;
  ASSERT_EQ(usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset.data(), static_cast<socklen_t>(reset.size())),
            0);
  pump();
  ASSERT_TRUE(runUntil([&] { return has([](const Event& e) { return std::holds_alternative<ChannelClosed>(e); }); },
                       30'000 * kMs));

  // Orderly shutdown from our side.
  ours->close(now);
  pump();
  ASSERT_TRUE(runUntil(
      [&] {
        return remote.shutdownComplete &&
               has([](const Event& e) { return std::holds_alternative<AssociationClosed>(e); });
      },
      30'000 * kMs));
  EXPECT_FALSE(has([](const Event& e) { return std::holds_alternative<AssociationFailed>(e); }));

  usrsctp_close(s);
  usrsctp_deregister_address(addr);
  gRemote = nullptr;
}

}  // namespace
}  // namespace talpontiq::rtc::sctp
