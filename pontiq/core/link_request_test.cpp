#include <gtest/gtest.h>

#include "pontiq/core/commands.h"

namespace pontiq::core {
namespace {

using R = RoomScope;

CommandParse link(LinkRequest r) {
  return parse::Command{commands::Link{std::move(r)}};
}
CommandParse reason(const std::string& word) {
  return parse::Rejected{RoomOp::link, RoomErrorCode::badRequest, "room_link.link_rejected reason=" + word};
}

std::string line(const std::string& fields) {
  return R"({"cmd":"room_link",)" + fields + "}";
}

TEST(ParseLink, Table) {
  struct Case {
    std::string fields;
    CommandParse want;
  };
  const std::string scopes = R"("scopes":["mic"])";
  const Case cases[] = {
      {R"("box_id":"b","code":"012345",)" + scopes,
       link(LinkRequest(BoxTarget{"b"}, "012345", {R::mic}, std::nullopt))},
      {R"("box_id":"b","address":"zz zz","code":"123456",)" + scopes, reason("both-targets")},
      {R"("box_id":"b","address":null,"code":"123456",)" + scopes,
       link(LinkRequest(BoxTarget{"b"}, "123456", {R::mic}, std::nullopt))},
      {R"("code":"123456",)" + scopes, reason("no-target")},
      {R"("box_id":"","code":"123456",)" + scopes, reason("box_id")},
      {R"("box_id":7,"code":"123456",)" + scopes, reason("box_id")},
      {R"("box_id":")" + std::string(200, 'b') + R"(","code":"123456",)" + scopes,
       link(LinkRequest(BoxTarget{std::string(200, 'b')}, "123456", {R::mic}, std::nullopt))},
      {R"("address":"10.0.0.5:9000","code":"123456",)" + scopes,
       link(LinkRequest(TypedAddress{"10.0.0.5", 9000}, "123456", {R::mic}, std::nullopt))},
      {R"("address":"a_b","code":"123456",)" + scopes, reason("address")},
      {R"("box_id":"b","code":123456,)" + scopes, reason("code")},
      {R"("box_id":"b","code":"12345",)" + scopes, reason("code")},
      {R"("box_id":"b","code":"1234567",)" + scopes, reason("code")},
      {R"("box_id":"b","code":"１２３４５６",)" + scopes, reason("code")},
      {R"("box_id":"b",)" + scopes, reason("code")},
      {R"("box_id":"b","presence":"cable",)" + scopes,
       link(LinkRequest(BoxTarget{"b"}, CableProof{}, {R::mic}, std::nullopt))},
      {R"("address":"host","presence":"cable",)" + scopes, reason("presence-target")},
      {R"("box_id":"b","presence":"network",)" + scopes, reason("presence")},
      {R"("box_id":"b","presence":null,"code":"123456",)" + scopes,
       link(LinkRequest(BoxTarget{"b"}, "123456", {R::mic}, std::nullopt))},
      {R"("box_id":"b","presence":"cable","code":"x",)" + scopes, reason("both-proofs")},
      {R"("box_id":"b","code":"123456","scopes":["camera","speaker"])", reason("scopes")},
      {R"("box_id":"b","code":"123456","scopes":["speaker","mic"])",
       link(LinkRequest(BoxTarget{"b"}, "123456", {R::speaker, R::mic}, std::nullopt))},
      {R"("box_id":"b","code":"123456")", reason("scopes")},
      {R"("box_id":"b","code":"123456","expected_fingerprint":"0123ABCD 4567EF01 89ABCDEF 01234567",)" + scopes,
       link(LinkRequest(BoxTarget{"b"}, "123456", {R::mic}, "0123abcd4567ef0189abcdef01234567"))},
      {R"("box_id":"b","code":"123456","expected_fingerprint":")" + std::string(64, 'a') + "\"," + scopes,
       reason("fingerprint")},
      {R"("box_id":"b","code":"123456","expected_fingerprint":0,)" + scopes, reason("fingerprint")},
      {R"("box_id":"b","code":"123456","expected_fingerprint":null,)" + scopes,
       link(LinkRequest(BoxTarget{"b"}, "123456", {R::mic}, std::nullopt))},
      // The first failing check decides: target, then proof, then scopes, then fingerprint.
      {R"("box_id":"","code":"x","scopes":[],"expected_fingerprint":0)", reason("box_id")},
      {R"("box_id":"b","code":"x","scopes":[],"expected_fingerprint":0)", reason("code")},
      {R"("box_id":"b","code":"123456","scopes":[],"expected_fingerprint":0)", reason("scopes")},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCommand(line(c.fields)), c.want) << c.fields;
}

TEST(LinkRequest, DescriptionNeverShowsTheCode) {
  const LinkRequest r(BoxTarget{"b"}, "987654", {R::mic, R::speaker}, std::nullopt);
  EXPECT_EQ(r.description(), "LinkRequest(target=box scopes=mic,speaker pinned=false code=<redacted>)");
  EXPECT_EQ(r.code(), "987654");
  const LinkRequest cable(TypedAddress{"h", 1}, CableProof{}, {}, "f");
  EXPECT_EQ(cable.description(), "LinkRequest(target=address scopes= pinned=true cable)");
  EXPECT_EQ(cable.code(), std::nullopt);
}

}  // namespace
}  // namespace pontiq::core
