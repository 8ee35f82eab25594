#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/video/scripted_compression.h"
#include "platform/video/testing/test_pattern.h"
#include "platform/video/x264_compression.h"

namespace platform::video {
namespace {

struct Output {
  Status status;
  uint32_t flags;
  std::shared_ptr<const CompressedSample> sample;
};

// Collects handler calls from whatever thread runs them.
class Outputs {
 public:
  OutputHandler handler() {
    return [this](Status s, uint32_t f, std::shared_ptr<const CompressedSample> sample) {
      std::lock_guard lock(mu_);
      list_.push_back(Output{s, f, std::move(sample)});
      cv_.notify_all();
    };
  }
  std::vector<Output> list() {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Output> list_;
};

// The NAL units of a sample with 4-byte lengths; empty when the lengths do not tile the data.
std::vector<std::vector<uint8_t>> lengthPrefixedUnits(const std::vector<uint8_t>& data) {
  std::vector<std::vector<uint8_t>> units;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return {};
    size_t n = (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) | (size_t{data[at + 2]} << 8) | data[at + 3];
    at += 4;
    if (n == 0 || n > data.size() - at) return {};
    units.emplace_back(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
  }
  return units;
}

bool isSync(const CompressedSample& s) {
  return s.attachments && !s.attachments->empty() && s.attachments->front().notSync == false;
}

TEST(ScriptedCompressionTest, RecordsPropertiesAndRunsHandlersWhenTold) {
  ScriptedCompressionBackend backend;
  backend.propertyStatus = [](Property p, const PropertyValue&) {
    return p == Property::kRealTime ? status::kPropertyNotSupported : status::kNoError;
  };
  auto made = backend.createSession(64, 32, Codec::kH264);
  ASSERT_TRUE(made);
  auto session = backend.sessions().at(0);
  EXPECT_EQ(session->setProperty(Property::kExpectedFrameRate, int64_t{30}), status::kNoError);
  EXPECT_EQ(session->setProperty(Property::kRealTime, true), status::kPropertyNotSupported);
  ASSERT_EQ(session->propertyCalls().size(), 2u);

  Outputs outputs;
  auto picture = testing::makeTestPattern(64, 32, 0);
  EXPECT_EQ(session->encodeFrame(picture, 5, FrameOptions{true}, outputs.handler()), status::kNoError);
  EXPECT_EQ(session->encodeFrame(picture, 6, FrameOptions{}, outputs.handler()), status::kNoError);
  EXPECT_TRUE(outputs.list().empty()) << "output waits for the test";
  EXPECT_TRUE(session->emitSample());
  EXPECT_TRUE(session->emit(status::kNoError, info::kFrameDropped, nullptr));
  EXPECT_FALSE(session->emitSample());
  auto list = outputs.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(isSync(*list[0].sample));
  EXPECT_EQ(list[0].sample->presentationTimeNs, 5);
  EXPECT_EQ(list[1].flags, info::kFrameDropped);

  session->invalidate();
  EXPECT_EQ(session->encodeFrame(picture, 7, FrameOptions{}, outputs.handler()), status::kInvalidSession);
  backend.createStatus = status::kAllocationFailed;
  EXPECT_EQ(backend.createSession(64, 32, Codec::kH264).error(), status::kAllocationFailed);
}

class X264SessionTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;

  std::shared_ptr<CompressionSession> makeSession() {
    auto made = backend_.createSession(kWidth, kHeight, Codec::kH264);
    EXPECT_TRUE(made);
    auto s = *made;
    EXPECT_EQ(s->setProperty(Property::kProfileLevel, ProfileLevel::kH264ConstrainedBaselineAutoLevel), 0);
    EXPECT_EQ(s->setProperty(Property::kRealTime, true), 0);
    EXPECT_EQ(s->setProperty(Property::kAllowFrameReordering, false), 0);
    EXPECT_EQ(s->setProperty(Property::kExpectedFrameRate, int64_t{30}), 0);
    return s;
  }

  X264CompressionBackend backend_{X264CompressionBackend::Options{"ultrafast", 1}};
};

TEST_F(X264SessionTest, RefusesValuesOfTheWrongKind) {
  auto made = backend_.createSession(kWidth, kHeight, Codec::kH264);
  ASSERT_TRUE(made);
  auto& s = **made;
  struct Case {
    Property key;
    PropertyValue value;
    Status expected;
  };
  const Case cases[] = {
      {Property::kProfileLevel, true, status::kParameter},
      {Property::kRealTime, int64_t{1}, status::kParameter},
      {Property::kMaxKeyFrameInterval, int64_t{0}, status::kParameter},
      {Property::kMaxKeyFrameInterval, 2.5, status::kParameter},
      {Property::kMaxKeyFrameInterval, 60.0, status::kNoError},
      {Property::kMaxKeyFrameIntervalDuration, -1.0, status::kParameter},
      {Property::kMaxKeyFrameIntervalDuration, int64_t{2}, status::kNoError},
      {Property::kDataRateLimits, std::vector<int64_t>{750000}, status::kParameter},
      {Property::kDataRateLimits, std::vector<int64_t>{750000, 0}, status::kParameter},
      {Property::kDataRateLimits, std::vector<int64_t>{750000, 1}, status::kNoError},
      {Property::kAverageBitRate, std::vector<int64_t>{1}, status::kParameter},
  };
  for (const auto& c : cases) EXPECT_EQ(s.setProperty(c.key, c.value), c.expected);
  EXPECT_EQ(backend_.createSession(321, 240, Codec::kH264).error(), status::kParameter);
}

TEST_F(X264SessionTest, SamplesAreLengthPrefixedWithParameterSetsApartAndForcedIDRs) {
  auto s = makeSession();
  Outputs outputs;
  for (int i = 0; i < 4; ++i) {
    FrameOptions options{i == 2};
    ASSERT_EQ(s->encodeFrame(testing::makeTestPattern(kWidth, kHeight, i), 1000 + i, options, outputs.handler()), 0);
    ASSERT_EQ(s->completeFrames(), 0);  // one at a time: none finds the thread busy
  }
  auto list = outputs.list();
  ASSERT_EQ(list.size(), 4u);
  const bool expectSync[] = {true, false, true, false};
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(list[i].status, 0);
    ASSERT_EQ(list[i].flags, 0u);
    ASSERT_NE(list[i].sample, nullptr);
    const CompressedSample& sample = *list[i].sample;
    EXPECT_EQ(sample.presentationTimeNs, 1000 + static_cast<int64_t>(i));
    EXPECT_EQ(isSync(sample), expectSync[i]);
    ASSERT_TRUE(sample.data);
    auto units = lengthPrefixedUnits(*sample.data);
    ASSERT_FALSE(units.empty());
    for (const auto& u : units) {
      int type = u[0] & 0x1f;
      EXPECT_NE(type, 7) << "no SPS in the data";
      EXPECT_NE(type, 8) << "no PPS in the data";
      if (type == 1 || type == 5) {
        EXPECT_EQ(type == 5, expectSync[i]);
      }
    }
    ASSERT_NE(sample.formatDescription, nullptr);
    auto info = sample.formatDescription->parameterSetInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->count, 2u);
    EXPECT_EQ(info->nalUnitHeaderLength, 4);
    EXPECT_EQ((*sample.formatDescription->parameterSet(0))[0] & 0x1f, 7);
    EXPECT_EQ((*sample.formatDescription->parameterSet(1))[0] & 0x1f, 8);
    EXPECT_FALSE(sample.formatDescription->parameterSet(2));
  }
}

TEST_F(X264SessionTest, APictureFindingTheThreadBusyIsDroppedAndItsKeyframeCarriedOver) {
  auto s = makeSession();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Outputs outputs;
  auto recorder = outputs.handler();
  // Lets the thread go, and ends it, also when an assertion leaves the test early.
  std::shared_ptr<void> releaseOnExit(nullptr, [&](void*) {
    if (released.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    release.set_value();
    s->invalidate();
  });
  // The first picture's handler holds the thread until the second picture has been offered.
  std::promise<void> entered;
  OutputHandler holding = [&, released](Status st, uint32_t f, std::shared_ptr<const CompressedSample> sample) {
    entered.set_value();
    released.wait();
    recorder(st, f, std::move(sample));
  };
  ASSERT_EQ(s->encodeFrame(testing::makeTestPattern(kWidth, kHeight, 0), 1, {}, holding), 0);
  entered.get_future().wait();
  ASSERT_EQ(s->encodeFrame(testing::makeTestPattern(kWidth, kHeight, 1), 2, FrameOptions{true}, recorder), 0);
  {
    auto list = outputs.list();
    ASSERT_EQ(list.size(), 1u) << "the drop is reported at once";
    EXPECT_EQ(list[0].flags, info::kFrameDropped);
    EXPECT_EQ(list[0].sample, nullptr);
  }
  release.set_value();
  ASSERT_EQ(s->completeFrames(), 0);
  ASSERT_EQ(s->encodeFrame(testing::makeTestPattern(kWidth, kHeight, 2), 3, {}, recorder), 0);
  ASSERT_EQ(s->completeFrames(), 0);
  auto list = outputs.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(isSync(*list[1].sample));
  EXPECT_TRUE(isSync(*list[2].sample)) << "the dropped picture's keyframe request is served next";
}

TEST_F(X264SessionTest, CompletingFramesWithLookaheadLeavesTheSessionUsable) {
  // Without real-time mode x264 holds pictures back (a lookahead thread); completing them must not
  // end the stream.
  X264CompressionBackend backend({"superfast", 2});
  auto made = backend.createSession(kWidth, kHeight, Codec::kH264);
  ASSERT_TRUE(made);
  auto s = *made;
  Outputs outputs;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(s->encodeFrame(testing::makeTestPattern(kWidth, kHeight, i), i, {}, outputs.handler()), 0);
    ASSERT_EQ(s->completeFrames(), 0);
  }
  auto list = outputs.list();
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].status, 0) << i;
    ASSERT_NE(list[i].sample, nullptr) << i;
    EXPECT_EQ(list[i].sample->presentationTimeNs, static_cast<int64_t>(i));
  }
}

// Options by x264's command-line names land in the parameters the encoder runs with, after the preset and
// the Baseline profile have had their say; a name or value x264 does not know fails the preparation.
TEST(X264OptionsTest, NamedOptionsChangeTheParametersTheEncoderRunsWith) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    Status prepared;
  };
  const Case cases[] = {
      {{{"subme", "0"}, {"aq-mode", "0"}, {"no-deblock", "1"}, {"scenecut", "0"}}, status::kNoError},
      {{{"no-such-option", "1"}}, status::kParameter},
      {{{"subme", "fine"}}, status::kParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.front().first);
    X264CompressionBackend backend({"superfast", 1, c.params});
    auto made = backend.createSession(320, 240, Codec::kH264);
    ASSERT_TRUE(made);
    auto& s = **made;
    ASSERT_EQ(s.setProperty(Property::kProfileLevel, ProfileLevel::kH264ConstrainedBaselineAutoLevel), 0);
    ASSERT_EQ(s.setProperty(Property::kRealTime, true), 0);
    EXPECT_EQ(s.prepareToEncodeFrames(), c.prepared);
    const auto p = backend.lastSession()->encoderParameters();
    ASSERT_EQ(p.has_value(), c.prepared == status::kNoError);
    if (!p) continue;
    EXPECT_EQ(p->analyse.i_subpel_refine, 0);
    EXPECT_EQ(p->rc.i_aq_mode, 0);
    EXPECT_EQ(p->b_deblocking_filter, 0);
    EXPECT_EQ(p->i_scenecut_threshold, 0);
    // What the preset left alone stays: 4x4 intra prediction, in I and in P pictures.
    EXPECT_EQ(p->analyse.intra & X264_ANALYSE_I4x4, X264_ANALYSE_I4x4);
    EXPECT_EQ(p->analyse.inter & X264_ANALYSE_I4x4, X264_ANALYSE_I4x4);
  }
}

// Per-thread CPU readings tell encoding from the rest of a process by thread name: x264's workers take
// the name of the thread that opens the encoder, so they must get the encoder's and the opener keep its own.
TEST(X264ThreadNameTest, EncoderThreadsGoByTheEncodersNameAndTheOpenerKeepsItsOwn) {
  const auto namesInProcess = [] {
    std::vector<std::string> names;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    return names;
  };
  std::string opener, handlerThread;
  std::vector<std::string> names;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "x264-opener");
    X264CompressionBackend backend({"ultrafast", 4});  // x264 starts workers of its own
    auto made = backend.createSession(320, 240, Codec::kH264);
    ASSERT_TRUE(made);
    auto s = *made;
    ASSERT_EQ(s->setProperty(Property::kRealTime, true), 0);
    ASSERT_EQ(s->prepareToEncodeFrames(), 0);
    ASSERT_EQ(s->encodeFrame(testing::makeTestPattern(320, 240, 0), 1, {},
                             [&](auto, auto, auto) {
                               char name[16] = {};
                               pthread_getname_np(pthread_self(), name, sizeof name);
                               handlerThread = name;
                             }),
              0);
    ASSERT_EQ(s->completeFrames(), 0);
    names = namesInProcess();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    opener = name;
    s->invalidate();
  }).join();
  EXPECT_EQ(opener, "x264-opener");
  EXPECT_EQ(handlerThread, "tal-x264");
  EXPECT_EQ(std::count(names.begin(), names.end(), "x264-opener"), 1) << "no x264 worker under the opener's name";
  EXPECT_GT(std::count(names.begin(), names.end(), "tal-x264"), 1) << "the output thread and x264's workers";
}

TEST_F(X264SessionTest, InvalidateEndsTheSessionAlsoFromItsOwnHandler) {
  auto s = makeSession();
  EXPECT_EQ(s->prepareToEncodeFrames(), 0);
  EXPECT_EQ(s->setProperty(Property::kAverageBitRate, int64_t{1000000}), status::kPropertyReadOnly);
  EXPECT_EQ(s->encodeFrame(testing::makeTestPattern(16, 16, 0), 1, {}, [](auto, auto, auto) {}), status::kParameter);

  std::promise<Status> inside;
  std::weak_ptr<CompressionSession> weak = s;
  ASSERT_EQ(s->encodeFrame(testing::makeTestPattern(kWidth, kHeight, 0), 1, {},
                           [&, weak](Status, uint32_t, std::shared_ptr<const CompressedSample>) {
                             auto session = weak.lock();
                             session->invalidate();
                             inside.set_value(session->encodeFrame(testing::makeTestPattern(kWidth, kHeight, 1), 2, {},
                                                                   [](auto, auto, auto) {}));
                           }),
            0);
  EXPECT_EQ(inside.get_future().get(), status::kInvalidSession);
  s->invalidate();
  EXPECT_EQ(s->completeFrames(), status::kInvalidSession);
  EXPECT_EQ(s->setProperty(Property::kRealTime, true), status::kInvalidSession);
}

}  // namespace
}  // namespace platform::video
