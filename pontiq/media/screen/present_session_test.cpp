#include "pontiq/media/screen/present_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "base/executor.h"

namespace pontiq::media {
namespace {

using tal::base::kNanosPerMilli;
using PixelBufferRef = PresentSession::PixelBufferRef;

const EncoderError kRefused = EncoderError::vt("VTCompressionSessionEncodeFrame", -12902);
const EncoderError kNoSession = EncoderError::vt("VTCompressionSessionCreate", -12908);

struct EncodeCall {
  int encoder;  // which encoder the factory made, from 0
  uint64_t ptsNs;
  bool keyframe;
  PixelBufferRef buffer;
};

// A UnitEncoder that records its pictures and refuses them as the harness's script says.
class ScriptedEncoder final : public UnitEncoder {
 public:
  ScriptedEncoder(int index, PresentSession::UnitSink unitSink, std::vector<EncodeCall>& calls,
                  std::deque<std::optional<EncoderError>>& script)
      : index_(index), sink(std::move(unitSink)), calls_(calls), script_(script) {}
  std::expected<void, EncoderError> encode(PixelBufferRef buffer, uint64_t ptsNs, bool forceKeyframe) override {
    calls_.push_back(EncodeCall{index_, ptsNs, forceKeyframe, std::move(buffer)});
    if (!script_.empty()) {
      auto result = script_.front();
      script_.pop_front();
      if (result) return std::unexpected(*result);
    }
    return {};
  }
  void flush() override {}
  void invalidate() override { ++invalidations; }

  const int index_;
  PresentSession::UnitSink sink;
  int invalidations = 0;

 private:
  std::vector<EncodeCall>& calls_;
  std::deque<std::optional<EncoderError>>& script_;
};

class PresentSessionTest : public ::testing::Test {
 protected:
  PresentSessionTest() {
    session_ = std::make_unique<PresentSession>(
        *queue_, [this] { return static_cast<uint64_t>(scheduler_.now()); },
        [this](PresentSize size,
               PresentSession::UnitSink sink) -> std::expected<std::shared_ptr<UnitEncoder>, EncoderError> {
          sizes_.push_back(size);
          if (!createScript_.empty()) {
            auto failure = createScript_.front();
            createScript_.pop_front();
            if (failure) return std::unexpected(*failure);
          }
          auto e = std::make_shared<ScriptedEncoder>(static_cast<int>(encoders_.size()), std::move(sink), calls_,
                                                     encodeScript_);
          encoders_.push_back(e);
          return e;
        },
        gate_, [this] { ++presenting_; }, [this](const std::string& reason) { fatals_.push_back(reason); },
        [this](const std::string& line) { logs_.push_back(line); });
  }

  void on(const std::function<void(PresentSession&)>& fn) {
    queue_->sync([&] { fn(*session_); });
  }
  uint64_t now() const { return static_cast<uint64_t>(scheduler_.now()); }
  static PixelBufferRef frame() {
    return platform::video::PixelBuffer::make(platform::video::PixelFormat::k420v, 16, 16);
  }
  // A unit from the newest encoder's sink, as its output thread would deliver it.
  void emitUnit(uint64_t pts) { encoders_.back()->sink(EncodedUnit{{0, 0, 0, 1, 0x65}, true, pts}); }

  tal::base::VirtualScheduler scheduler_;
  std::unique_ptr<tal::base::VirtualQueue> queue_ = scheduler_.makeQueue("lab.talvane.pontiq.present");
  std::vector<EncodedUnit> delivered_;
  std::shared_ptr<UnitGate> gate_ =
      std::make_shared<UnitGate>([this](const EncodedUnit& u) { delivered_.push_back(u); });
  std::vector<EncodeCall> calls_;
  std::deque<std::optional<EncoderError>> encodeScript_;
  std::deque<std::optional<EncoderError>> createScript_;
  std::vector<std::shared_ptr<ScriptedEncoder>> encoders_;
  std::vector<PresentSize> sizes_;
  int presenting_ = 0;
  std::vector<std::string> fatals_;
  std::vector<std::string> logs_;
  std::unique_ptr<PresentSession> session_;
};

TEST_F(PresentSessionTest, FramesBeforeBeginLeaveOnlyTheNewestEncodedAsAKeyframe) {
  auto a = frame(), b = frame(), c = frame();
  on([&](auto& s) { s.ingest(a); });
  scheduler_.runFor(33 * kNanosPerMilli);
  on([&](auto& s) {
    s.ingest(b);
    s.ingest(c);
    s.tick();
  });
  EXPECT_TRUE(calls_.empty());
  gate_->deliver(EncodedUnit{{0, 0, 0, 1, 0x65}, true, 1});
  EXPECT_TRUE(delivered_.empty()) << "the gate is closed until the session begins";

  scheduler_.runFor(10 * kNanosPerMilli);
  on([](auto& s) { s.begin(PresentSize{1728, 1080}); });
  EXPECT_EQ(presenting_, 1);
  EXPECT_EQ(sizes_, (std::vector<PresentSize>{{1728, 1080}}));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].buffer, c);
  EXPECT_TRUE(calls_[0].keyframe);
  EXPECT_EQ(calls_[0].ptsNs, now());
  emitUnit(now());
  EXPECT_EQ(delivered_.size(), 1u) << "the gate is open once live";

  on([](auto& s) { s.begin(PresentSize{640, 480}); });
  EXPECT_EQ(presenting_, 1) << "a second begin does nothing";
  EXPECT_EQ(encoders_.size(), 1u);
}

TEST_F(PresentSessionTest, PresentationTimesStrictlyIncrease) {
  const uint64_t t = now();
  on([](auto& s) { s.begin(PresentSize{64, 32}); });
  EXPECT_TRUE(calls_.empty()) << "nothing to encode before a frame";
  on([](auto& s) {
    s.ingest(frame());
    s.ingest(frame());
    s.keyframeNow();
  });
  scheduler_.runFor(1);  // the clock moves on by less than the times handed out
  on([](auto& s) { s.ingest(frame()); });
  scheduler_.runFor(kNanosPerMilli);
  on([](auto& s) { s.ingest(frame()); });
  std::vector<uint64_t> pts;
  for (const auto& c : calls_) pts.push_back(c.ptsNs);
  EXPECT_EQ(pts, (std::vector<uint64_t>{t, t + 1, t + 2, t + 3, t + 1 + kNanosPerMilli}));
  EXPECT_TRUE(calls_[0].keyframe);
  EXPECT_FALSE(calls_[1].keyframe);
  EXPECT_TRUE(calls_[2].keyframe) << "a keyframe request re-encodes the newest frame at once";
  EXPECT_EQ(calls_[2].buffer, calls_[1].buffer);
}

TEST_F(PresentSessionTest, FiveRefusalsInARowEndTheSession) {
  for (int i = 0; i < 5; ++i) encodeScript_.push_back(kRefused);
  on([](auto& s) {
    s.ingest(frame());
    s.begin(PresentSize{64, 32});
  });
  for (int i = 0; i < 4; ++i) {
    scheduler_.runFor(33 * kNanosPerMilli);
    on([](auto& s) { s.ingest(frame()); });
  }
  const std::string reason = "encode-VTCompressionSessionEncodeFrame-failed---12902";
  std::vector<std::string> lines;
  for (int n = 1; n <= 5; ++n)
    lines.push_back("room_link.present_encode_failed count=" + std::to_string(n) + " reason=" + reason);
  EXPECT_EQ(logs_, lines);
  EXPECT_EQ(fatals_, std::vector<std::string>{reason});
  EXPECT_TRUE(session_->ended());
  ASSERT_EQ(calls_.size(), 5u);
  for (size_t i = 0; i < calls_.size(); ++i) {
    EXPECT_EQ(calls_[i].encoder, static_cast<int>(i)) << "each refusal replaces the encoder";
    EXPECT_TRUE(calls_[i].keyframe) << "a new encoder starts with a keyframe";
    EXPECT_EQ(encoders_[i]->invalidations, 1);
  }
  emitUnit(1);
  EXPECT_TRUE(delivered_.empty()) << "the gate closed with the session";
  on([](auto& s) { s.ingest(frame()); });
  EXPECT_EQ(calls_.size(), 5u);
}

TEST_F(PresentSessionTest, AnAcceptedEncodeResetsTheCount) {
  for (int i = 0; i < 4; ++i) encodeScript_.push_back(kRefused);
  encodeScript_.push_back(std::nullopt);
  encodeScript_.push_back(kRefused);
  on([](auto& s) {
    s.begin(PresentSize{64, 32});
    for (int i = 0; i < 6; ++i) s.ingest(frame());
  });
  ASSERT_EQ(logs_.size(), 5u);
  EXPECT_EQ(logs_[3].substr(0, 40), "room_link.present_encode_failed count=4 ");
  EXPECT_EQ(logs_[4].substr(0, 40), "room_link.present_encode_failed count=1 ");
  EXPECT_TRUE(fatals_.empty());
  EXPECT_FALSE(calls_[5].keyframe) << "the accepted keyframe served the request";
  EXPECT_TRUE(calls_[4].keyframe);
}

TEST_F(PresentSessionTest, AReplacementEncoderThatCannotBeMadeCountsAndIsTriedAgain) {
  encodeScript_.push_back(kRefused);
  on([](auto& s) {
    s.begin(PresentSize{64, 32});
    s.ingest(frame());
  });
  createScript_.push_back(kNoSession);
  scheduler_.runFor(33 * kNanosPerMilli);
  on([](auto& s) { s.ingest(frame()); });
  scheduler_.runFor(33 * kNanosPerMilli);
  on([](auto& s) { s.ingest(frame()); });
  EXPECT_EQ(
      logs_,
      (std::vector<std::string>{
          "room_link.present_encode_failed count=1 reason=encode-VTCompressionSessionEncodeFrame-failed---12902",
          "room_link.present_encode_failed count=2 reason=encoder-create-VTCompressionSessionCreate-failed---12908"}));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].encoder, 1);
  // The keyframe the failed attempt was to make is still wanted by the encoder that follows.
  EXPECT_TRUE(calls_[1].keyframe);
  EXPECT_EQ(sizes_, (std::vector<PresentSize>(3, PresentSize{64, 32})));
}

TEST_F(PresentSessionTest, AFailedFirstEncoderEndsAtOnceWithoutAFailureLine) {
  createScript_.push_back(kNoSession);
  on([](auto& s) {
    s.ingest(frame());
    s.begin(PresentSize{64, 32});
  });
  EXPECT_EQ(fatals_, std::vector<std::string>{"encoder-create-VTCompressionSessionCreate-failed---12908"});
  EXPECT_TRUE(logs_.empty());
  EXPECT_EQ(presenting_, 0);
  EXPECT_TRUE(session_->ended());
  EXPECT_FALSE(session_->begun());
  on([](auto& s) {
    s.begin(PresentSize{64, 32});
    s.ingest(frame());
    s.keyframeNow();
    s.tick();
  });
  EXPECT_EQ(sizes_.size(), 1u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(fatals_.size(), 1u);
}

TEST_F(PresentSessionTest, NothingHappensAfterEnd) {
  std::weak_ptr<const platform::video::PixelBuffer> kept;
  on([&](auto& s) {
    auto f = frame();
    kept = f;
    s.begin(PresentSize{64, 32});
    s.ingest(std::move(f));
    s.end();
  });
  ASSERT_EQ(encoders_.size(), 1u);
  EXPECT_EQ(encoders_[0]->invalidations, 1);
  emitUnit(5);  // finished by the compressor after the end
  EXPECT_TRUE(delivered_.empty());
  std::weak_ptr<const platform::video::PixelBuffer> late;
  on([&](auto& s) {
    auto f = frame();
    late = f;
    s.ingest(std::move(f));
    s.tick();
    s.keyframeNow();
    s.begin(PresentSize{64, 32});
    s.end();
  });
  scheduler_.runFor(5000 * kNanosPerMilli);
  on([](auto& s) { s.tick(); });
  EXPECT_EQ(calls_.size(), 1u);
  calls_.clear();
  EXPECT_TRUE(kept.expired()) << "the last frame is let go at the end";
  EXPECT_TRUE(late.expired()) << "a frame after the end is not kept";
  EXPECT_EQ(encoders_[0]->invalidations, 1);
  EXPECT_TRUE(fatals_.empty());
}

TEST_F(PresentSessionTest, KeyframeRequests) {
  on([](auto& s) { s.keyframeNow(); });
  EXPECT_TRUE(calls_.empty()) << "before any frame a request only marks the pacer";
  on([](auto& s) {
    s.begin(PresentSize{64, 32});
    s.ingest(frame());
  });
  scheduler_.runFor(33 * kNanosPerMilli);
  on([](auto& s) { s.ingest(frame()); });
  scheduler_.runFor(10 * kNanosPerMilli);
  on([](auto& s) { s.keyframeNow(); });
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_TRUE(calls_[0].keyframe);
  EXPECT_FALSE(calls_[1].keyframe);
  EXPECT_TRUE(calls_[2].keyframe);
  EXPECT_EQ(calls_[2].ptsNs, now());
}

TEST_F(PresentSessionTest, AStaticPictureOnTheTickTimer) {
  // The presenter's 100 ms tick, as a timer on the session's queue.
  std::function<void()> arm = [&] {
    queue_->asyncAfter(100 * kNanosPerMilli, [&] {
      session_->tick();
      arm();
    });
  };
  const uint64_t start = now();
  on([&](auto& s) {
    s.ingest(frame());
    s.begin(PresentSize{64, 32});
    arm();
  });
  scheduler_.runFor(3650 * kNanosPerMilli);
  std::vector<std::pair<uint64_t, bool>> encodes;
  for (const auto& c : calls_) encodes.emplace_back((c.ptsNs - start) / kNanosPerMilli, c.keyframe);
  EXPECT_EQ(encodes, (std::vector<std::pair<uint64_t, bool>>{{0, true},
                                                             {500, false},
                                                             {1000, false},
                                                             {1500, false},
                                                             {1800, true},
                                                             {2300, false},
                                                             {2800, false},
                                                             {3300, false},
                                                             {3600, true}}));
  on([](auto& s) { s.end(); });
}

TEST_F(PresentSessionTest, OperationsOffTheQueueStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(session_->tick(), "PresentSession used off its queue");
}

TEST(UnitGateTest, CloseWaitsForADeliveryInProgressAndMayBeCalledFromIt) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> delivered{0};
  UnitGate gate([&](const EncodedUnit&) {
    if (delivered++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  gate.open();
  std::thread output([&] { gate.deliver(EncodedUnit{{1}, false, 1}); });
  entered.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.close();
    closed = true;
  });
  std::this_thread::yield();
  EXPECT_FALSE(closed.load()) << "close waits while the caller's closure runs";
  release.set_value();
  closer.join();
  output.join();
  EXPECT_TRUE(closed.load());
  gate.deliver(EncodedUnit{{2}, false, 2});
  EXPECT_EQ(delivered.load(), 1);

  // A close from inside the closure, on the delivering thread, does not deadlock.
  std::shared_ptr<UnitGate> self;
  int count = 0;
  self = std::make_shared<UnitGate>([&](const EncodedUnit&) {
    ++count;
    self->close();
  });
  self->open();
  self->deliver(EncodedUnit{{1}, false, 1});
  self->deliver(EncodedUnit{{1}, false, 2});
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace pontiq::media
