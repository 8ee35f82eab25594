#include "sidecar/core/audio_recording_permission.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/privacy/sim_consent_service.h"
#include "platform/process/proc_process_info.h"
#include "platform/process/sim_process_info.h"

namespace sidecar::core {
namespace {

using State = AudioRecordingPermission::State;

TEST(AudioRecordingPermission, PreflightMapsTheStoreAnswer) {
  platform::privacy::SimConsentService consent;
  AudioRecordingPermission perm(consent);
  struct Case {
    int32_t raw;
    State state;
  };
  for (const Case c : {Case{0, State::granted}, Case{1, State::denied}, Case{2, State::undetermined},
                       Case{3, State::unavailable}, Case{-1, State::unavailable}}) {
    consent.setPreflightResult(c.raw);
    EXPECT_EQ(perm.preflight(), c.state) << c.raw;
  }
  consent.setReachable(false);
  EXPECT_EQ(perm.preflight(), State::unavailable);
}

TEST(AudioRecordingPermission, RequestAnswers) {
  platform::privacy::SimConsentService consent;
  AudioRecordingPermission perm(consent);
  consent.answerImmediately(true);
  EXPECT_EQ(perm.request(60), true);
  consent.answerImmediately(false);
  EXPECT_EQ(perm.request(60), false);
  ASSERT_EQ(consent.requestedServices().size(), 2u);
  EXPECT_EQ(consent.requestedServices()[0], "kTCCServiceAudioCapture");

  // An answer from another thread while the caller waits.
  consent.answerImmediately(std::nullopt);
  std::thread answerer([&] {
    while (consent.requestCount() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    consent.answer(true);
  });
  EXPECT_EQ(perm.request(60), true);
  answerer.join();
}

TEST(AudioRecordingPermission, UnreachableStoreReturnsAtOnce) {
  platform::privacy::SimConsentService consent;
  consent.setReachable(false);
  AudioRecordingPermission perm(consent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(perm.request(60), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(consent.requestCount(), 0u);
}

TEST(AudioRecordingPermission, LateAnswerAfterTimeoutIsIgnored) {
  platform::privacy::SimConsentService consent;
  AudioRecordingPermission perm(consent);
  EXPECT_EQ(perm.request(0.02), std::nullopt);
  // The answer arrives after the caller gave up; it must land safely and change nothing.
  consent.answer(true);
  EXPECT_EQ(consent.requestCount(), 1u);
}

TEST(AudioRecordingPermission, StateTexts) {
  for (const State s : {State::granted, State::undetermined, State::denied, State::unavailable}) {
    EXPECT_EQ(permissionStateFromText(text(s)), s);
  }
  EXPECT_EQ(permissionStateFromText("Granted"), std::nullopt);
  EXPECT_EQ(permissionStateFromText(""), std::nullopt);
}

TEST(ResponsibleProcess, SimulatedAnswers) {
  struct Case {
    std::optional<int32_t> responsible;  // nothing: the lookup does not exist
    std::string path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {7, "/Applications/Talvane.app/Contents/MacOS/Talvane", "/Applications/Talvane.app/Contents/MacOS/Talvane"},
      {std::nullopt, "/x", std::nullopt},
      {0, "/x", std::nullopt},
      {-1, "/x", std::nullopt},
      {7, "", std::nullopt},
      {7, std::string("/a\0junk", 7), "/a"},
  };
  for (const auto& c : cases) {
    platform::process::SimProcessInfo sim;
    sim.add(7, {1, c.path, "Talvane"});
    if (c.responsible) {
      sim.setResponsible(100, *c.responsible);
    } else {
      sim.setResponsibleLookupAvailable(false);
    }
    ResponsibleProcess rp(sim, 100);
    EXPECT_EQ(rp.executablePath(), c.expected) << c.path;
  }
}

TEST(ResponsibleProcess, ComputedOnceEvenUnderConcurrentFirstUse) {
  platform::process::SimProcessInfo sim;
  sim.add(7, {1, "/bin/parent", "parent"});
  sim.setResponsible(100, 7);
  ResponsibleProcess rp(sim, 100);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(rp.executablePath(), "/bin/parent"); });
  for (auto& t : threads) t.join();
  // The responsible process exiting later does not change the answer.
  sim.add(7, {1, "", ""});
  EXPECT_EQ(rp.executablePath(), "/bin/parent");
  EXPECT_EQ(sim.responsibleQueries(), 1u);
}

TEST(ResponsibleProcess, ProcNamesTheParentOfThisTest) {
  platform::process::ProcProcessInfo proc;
  ResponsibleProcess rp(proc, getpid());
  std::error_code ec;
  const auto expected = std::filesystem::read_symlink("/proc/" + std::to_string(getppid()) + "/exe", ec);
  if (ec) {
    EXPECT_EQ(rp.executablePath(), std::nullopt);  // a parent we may not inspect
  } else {
    EXPECT_EQ(rp.executablePath(), expected.string());
  }
}

}  // namespace
}  // namespace sidecar::core
