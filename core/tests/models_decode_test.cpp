/*
 * Tests that JSON bodies decode into wire records and that those records convert into domain
 * records, checking field for field or error message for message. Most cases go through
 * decode_text with the decoded and failure helpers. DecodeSession and DecodeInPlace call decode on
 * a mutable std::string and read it in place. DecodeGeneric uses decode_value on an already parsed
 * nlohmann::json. The kTrial body is shared by the session, wrapped-trial and session-tree cases,
 * so changing it moves several expectations at once. Error texts are compared exactly, so any
 * change to a decoder message shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/decode.hpp"
#include "models/wire_conversion.hpp"
#include "models/wire_records.hpp"

namespace kinovel::models {
namespace {

// Returns the decoded value, or a default-constructed T after recording a failed expectation, so
// one bad case does not stop the test. The failure message shows the input text and the decoder's
// error. T must therefore be default-constructible.
template <class T>
T decoded(std::string_view text) {
  auto result = decode_text<T>(text);
  EXPECT_TRUE(result.has_value()) << text << "\n-> " << (result ? "" : result.error());
  if (!result) return T{};
  return std::move(result).value();
}

// Returns the decoder's error text, or an empty string after recording a failed expectation if
// decoding succeeded. The caller's EXPECT_EQ on the message then fails as well.
template <class T>
std::string failure(std::string_view text) {
  auto result = decode_text<T>(text);
  EXPECT_FALSE(result.has_value()) << text;
  return result ? std::string() : result.error();
}

// One trial with one video and one result. The video's "extra" member is unknown and nested, so
// the decoder must skip it whole. Activity type id 8 maps to counter_movement_jump, and each
// child's wire "trial" member becomes the domain "activity".
constexpr std::string_view kTrial = R"({
  "id": "7f1c", "session": "s1", "name": "jump 1", "status": "done",
  "created_at": "2024-01-01",
  "videos": [{"id": "v1", "trial": "7f1c", "device_id": "cam0", "video": "https://v/1.mov",
              "video_thumb": null, "extra": {"nested": [1, 2]}}],
  "results": [{"id": 42, "trial": "7f1c", "tag": "ik_results", "media": "https://r/42"}],
  "activity_type": {"id": 8, "name": "cmj"},
  "tags": ["a", "b"]
})";

TEST(DecodeSession, FullRecordConvertsToDomain) {
  // kTrial is spliced into the "trials" array. The camelCase "sessionName" and the null "qrcode"
  // are part of what is checked.
  std::string body = R"({"id": "s1", "user": 3, "public": true, "name": "Lab",
    "sessionName": "lab-1", "qrcode": null, "subject": 12, "trials_count": 5, "trials": [)" +
                     std::string(kTrial) + "]}";
  // decode takes the body as a mutable string, unlike decode_text in the helpers.
  auto wire = decode<SessionResponse>(body);
  ASSERT_TRUE(wire.has_value()) << wire.error();
  // to_session renames members: trials become activities, trials_count becomes activities_count,
  // public becomes public_ and sessionName becomes session_name.
  Session session = to_session(std::move(wire).value());
  EXPECT_EQ(session.id, "s1");
  EXPECT_EQ(session.name, "Lab");
  EXPECT_EQ(session.session_name, "lab-1");
  EXPECT_TRUE(session.public_);
  EXPECT_EQ(session.user, 3);
  EXPECT_EQ(session.subject, 12);
  EXPECT_EQ(session.activities_count, 5);
  EXPECT_EQ(session.qrcode, std::nullopt);
  ASSERT_EQ(session.activities.size(), 1u);

  const Activity& activity = session.activities[0];
  EXPECT_EQ(activity.id, "7f1c");
  EXPECT_EQ(activity.session, "s1");
  EXPECT_EQ(activity.name, "jump 1");
  EXPECT_EQ(activity.status, "done");
  EXPECT_EQ(activity.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(activity.activity_type, ActivityType::counter_movement_jump);
  ASSERT_EQ(activity.videos.size(), 1u);
  EXPECT_EQ(activity.videos[0].id, "v1");
  EXPECT_EQ(activity.videos[0].activity, "7f1c");
  EXPECT_EQ(activity.videos[0].video, "https://v/1.mov");
  EXPECT_EQ(activity.videos[0].video_thumb, std::nullopt);
  ASSERT_EQ(activity.results.size(), 1u);
  EXPECT_EQ(activity.results[0].id, 42);
  EXPECT_EQ(activity.results[0].activity, "7f1c");
  EXPECT_EQ(activity.results[0].tag, "ik_results");
  EXPECT_EQ(activity.results[0].media, "https://r/42");
}

// activities_count copies trials_count (5) even though the trials list is empty. An absent
// "subject" becomes nullopt.
TEST(DecodeSession, CountIsTheServersNotTheListLength) {
  auto session = to_session(decoded<SessionResponse>(
      R"({"id":"s","user":1,"public":false,"name":"","sessionName":"","trials":[],"trials_count":5})"));
  EXPECT_TRUE(session.activities.empty());
  EXPECT_EQ(session.activities_count, 5);
  EXPECT_EQ(session.subject, std::nullopt);
}

// Each member is rejected by name: the absent required member and the repeated "id".
TEST(DecodeRules, MissingAndDuplicateFields) {
  EXPECT_EQ(failure<SessionResponse>(
                R"({"id":"s","user":1,"public":false,"name":"","sessionName":"","trials":[]})"),
            "missing field `trials_count`");
  EXPECT_EQ(failure<TrialResponse>(R"({"id":"t","session":"s","status":"x","id":"u"})"),
            "duplicate field `id`");
  // Missing fields are reported in declaration order once the object is read.
  EXPECT_EQ(failure<VideoResponse>(R"({"device_id":"c"})"), "missing field `id`");
  // A duplicate optional member fails too, even when both are null.
  EXPECT_EQ(failure<ResultResponse>(R"({"id":1,"trial":"t","tag":null,"tag":null})"),
            "duplicate field `tag`");
  // Unknown members may repeat.
  decoded<ArchiveReadyResponse>(R"({"url":"u","x":1,"x":2})");
}

// Absent sequence members default to empty and absent optional members to nullopt; the bare trial
// has only id, session and status.
TEST(DecodeRules, DefaultsAndNulls) {
  TrialResponse bare = decoded<TrialResponse>(R"({"id":"t","session":"s","status":"x"})");
  EXPECT_TRUE(bare.videos.empty());
  EXPECT_TRUE(bare.results.empty());
  EXPECT_TRUE(bare.tags.empty());
  EXPECT_EQ(bare.name, std::nullopt);
  EXPECT_EQ(bare.activity_type, std::nullopt);

  // Defaulted members do not accept null.
  EXPECT_EQ(failure<TrialResponse>(R"({"id":"t","session":"s","status":"x","tags":null})"),
            "invalid type: null, expected a sequence");
  // Only the failure is checked here, not its message.
  EXPECT_FALSE(decode_text<SubjectResponse>(R"({"id":1,"characteristics":null})").has_value());
  // Required members do not either.
  EXPECT_EQ(failure<AnalysisResponse>(R"({"task_id":null})"),
            "invalid type: null, expected a string");

  // An empty "progress_info" object decodes with its members defaulted: percent 0 and an empty
  // message.
  ProgressInfo progress =
      decoded<SessionStatusResponse>(
          R"({"status":"s","framerate":60,"n_cameras_connected":2,"n_videos_uploaded":1,
              "progress_info":{},"newSessionUrl":"https://n"})")
          .progress_info.value();
  EXPECT_EQ(progress.percent, 0);
  EXPECT_EQ(progress.message, "");
}

// "user" is a signed 32-bit member. 2147483647 and -2147483648 are its bounds and pass, while one
// past either bound fails, as does the u64 maximum. "1.0" fails although its value is integral,
// and a quoted number or a boolean fails too.
TEST(DecodeRules, IntegerRanges) {
  struct Case {
    std::string json;
    bool accepted;
  };
  // head ends right after "user":, so each case's text is the user value and the appended "}"
  // closes the object.
  const std::string head = R"({"id":"s","public":false,"name":"","sessionName":"","trials":[],)"
                           R"("trials_count":0,"user":)";
  for (const Case& c : std::vector<Case>{{"2147483647", true},
                                         {"-2147483648", true},
                                         {"2147483648", false},
                                         {"-2147483649", false},
                                         {"18446744073709551615", false},
                                         {"1.0", false},
                                         {"\"1\"", false},
                                         {"true", false}}) {
    auto result = decode_text<SessionResponse>(head + c.json + "}");
    EXPECT_EQ(result.has_value(), c.accepted) << c.json;
    // Every rejection must carry a non-empty message.
    if (!result) {
      EXPECT_FALSE(result.error().empty());
    }
  }
  // The out-of-range message quotes the integer and names i32; a fraction is reported as a
  // floating point of the wrong type.
  EXPECT_EQ(failure<SessionResponse>(head + "2147483648}"),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(failure<SessionResponse>(head + "1.5}"),
            "invalid type: floating point `1.5`, expected i32");

  // Unsigned 32-bit members.
  EXPECT_EQ(decoded<ActivityTypeResponse>(R"({"id":4294967295})").id, 4294967295u);
  // id is unsigned 32-bit: 4294967295 (2^32 − 1) is accepted, while -1 and 4294967296 (2^32) are
  // rejected.
  EXPECT_EQ(failure<ActivityTypeResponse>(R"({"id":-1})"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_FALSE(decode_text<ActivityTypeResponse>(R"({"id":4294967296})").has_value());
  // A negative "count" is rejected as well.
  EXPECT_FALSE(decode_text<PaginatedTrialResponse>(R"({"count":-3,"results":[]})").has_value());

  // Numbers accept integers and floats alike.
  SubjectResponse subject = decoded<SubjectResponse>(R"({"id":1,"weight":70,"height":1.8e2})");
  EXPECT_EQ(subject.weight, 70.0);
  EXPECT_EQ(subject.height, 180.0);
}

// Shape errors name the JSON kind found and what was expected, both at the root and for members. A
// wrong string is quoted in the message.
TEST(DecodeRules, WrongShapes) {
  EXPECT_EQ(failure<SessionResponse>(R"([1,2])"),
            "invalid type: sequence, expected struct SessionResponse");
  EXPECT_EQ(failure<SessionResponse>("null"), "invalid type: null, expected struct SessionResponse");
  EXPECT_EQ(failure<TrialResponse>(R"({"id":"t","session":"s","status":{}})"),
            "invalid type: map, expected a string");
  EXPECT_EQ(failure<MetricResponse>(R"({"name":"n","bilateral":"no"})"),
            "invalid type: string \"no\", expected a boolean");
  // A sequence root given an object is reported as a map.
  EXPECT_EQ(failure<std::vector<TrialResponse>>(R"({})"), "invalid type: map, expected a sequence");
}

// std::optional at the root accepts null. Nothing accepts any well-formed JSON value, but an
// unclosed object or empty text fails.
TEST(DecodeRules, NullAcceptingTypes) {
  EXPECT_EQ(decoded<std::optional<SessionResponse>>("null"), std::nullopt);
  EXPECT_TRUE(decoded<std::optional<AnalysisResponse>>(R"({"task_id":"t"})").has_value());
  for (const char* any : {"null", "{}", "[1,{\"a\":null}]", "\"text\"", "-0.5", "true"}) {
    EXPECT_TRUE(decode_text<Nothing>(any).has_value()) << any;
  }
  EXPECT_FALSE(decode_text<Nothing>("{").has_value());
  EXPECT_FALSE(decode_text<Nothing>("").has_value());
}

// Only whitespace (space, tab, CR, LF) may follow the value; a stray word or a second value fails.
TEST(DecodeRules, TrailingContent) {
  EXPECT_TRUE(decode_text<Nothing>("{} \t\r\n").has_value());
  EXPECT_FALSE(decode_text<Nothing>("{} x").has_value());
  EXPECT_FALSE(decode_text<Nothing>("{}{}").has_value());
}

// A trial may arrive bare or wrapped in "data"; both must convert to the same Activity. The
// wrapped flag tells the two apart, and it is false for the bare form.
TEST(DecodeMaybeWrapped, BothShapesGiveTheSameActivity) {
  Activity bare = to_activity(decoded<MaybeWrappedTrialResponse>(kTrial).trial);
  Activity wrapped = to_activity(
      decoded<MaybeWrappedTrialResponse>("{\"data\":" + std::string(kTrial) + "}").trial);
  EXPECT_EQ(bare.id, wrapped.id);
  EXPECT_EQ(bare.name, wrapped.name);
  EXPECT_EQ(bare.tags, wrapped.tags);
  EXPECT_EQ(bare.videos.size(), wrapped.videos.size());
  EXPECT_EQ(bare.activity_type, wrapped.activity_type);
  EXPECT_FALSE(decoded<MaybeWrappedTrialResponse>(kTrial).wrapped);
}

// When "data" does not decode as a trial, the whole object is tried as a bare trial. Here that
// succeeds because "data" is then just an unknown member.
TEST(DecodeMaybeWrapped, FallsBackToBareThenFails) {
  // "data" that is not a trial, but the object itself is one.
  auto bare = decoded<MaybeWrappedTrialResponse>(
      R"({"data":5,"id":"t","session":"s","status":"done"})");
  EXPECT_FALSE(bare.wrapped);
  EXPECT_EQ(bare.trial.id, "t");

  const std::string message =
      "data did not match any variant of untagged enum MaybeWrappedTrialResponse";
  // Both shapes fail here: the wrapped trial lacks session and status, and the bare object lacks
  // id. The inner error is not surfaced, only the one shared message.
  EXPECT_EQ(failure<MaybeWrappedTrialResponse>(R"({"data":{"id":"t"}})"), message);
  EXPECT_EQ(failure<MaybeWrappedTrialResponse>(R"({"data":5})"), message);
  EXPECT_EQ(failure<MaybeWrappedTrialResponse>("[]"), message);
}

// Only a non-empty array of strings is kept. An empty array, a single string and null all give
// nullopt.
TEST(DecodeImageField, Shapes) {
  struct Case {
    const char* img;
    std::optional<std::vector<std::string>> expected;
  };
  for (const Case& c : std::vector<Case>{
           {R"(["https://a","https://b"])", std::vector<std::string>{"https://a", "https://b"}},
           {"[]", std::nullopt},
           {R"("https://single")", std::nullopt},
           {"null", std::nullopt}}) {
    auto response = decoded<CalibrationImgResponse>(std::string(R"({"status":"done","img":)") +
                                                    c.img + "}");
    EXPECT_EQ(response.img, c.expected) << c.img;
    EXPECT_EQ(response.status, RecordingState::done);
  }
  // An absent img also gives nullopt.
  EXPECT_EQ(decoded<NeutralImgResponse>(R"({"status":"error"})").img, std::nullopt);
  const std::string message = "data did not match any variant of untagged enum ImgField";
  // Any other shape, including an array with a non-string element, fails with the ImgField
  // message.
  for (const char* bad : {"3", "{}", "true", R"(["a",1])"}) {
    EXPECT_EQ(failure<CalibrationImgResponse>(std::string(R"({"status":"done","img":)") + bad + "}"),
              message)
        << bad;
  }
}

// Enumerated members accept only exact wire strings: "successful" and the capitalised "Done" fail.
// The message lists every accepted string in table order.
TEST(DecodeEnumerated, OnlyWireStrings) {
  EXPECT_EQ(decoded<AnalysisStatusResponse>(R"({"state":"successfull","result":{"tag":"x"}})").state,
            AnalysisTaskState::successfull);
  EXPECT_EQ(failure<AnalysisStatusResponse>(R"({"state":"successful"})"),
            "unknown variant `successful`, expected one of `successfull`, `failed`, `processing`");
  EXPECT_EQ(failure<CalibrationImgResponse>(R"({"status":"Done"})"),
            "unknown variant `Done`, expected one of `recording`, `uploading`, `processing`, "
            "`done`, `error`");
}

// Name rules: a null name falls back to first_name, while an empty name stays empty. A lone
// last_name is used as is. first_name and last_name are joined by one space after trimming Unicode
// whitespace such as U+00A0, U+3000 and tab. An unknown gender or sex string ("Woman", or
// "intersex", which is not a wire string) becomes no_response instead of failing. The wire
// "intersect" maps to SexAtBirth::intersex.
TEST(ConvertSubject, NamesGendersAndSexes) {
  struct Case {
    const char* json;
    const char* name;
    Gender gender;
    SexAtBirth sex;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"id":1,"name":null,"first_name":"Ana"})", "Ana", Gender::no_response,
            SexAtBirth::no_response},
           {R"({"id":1})", "", Gender::no_response, SexAtBirth::no_response},
           {R"({"id":1,"name":"","first_name":"Ana"})", "", Gender::no_response,
            SexAtBirth::no_response},
           {R"({"id":1,"last_name":"Silva"})", "Silva", Gender::no_response,
            SexAtBirth::no_response},
           {R"({"id":1,"first_name":"\u00a0Ana","last_name":"Silva\u3000\t"})", "Ana Silva",
            Gender::no_response, SexAtBirth::no_response},
           {R"({"id":1,"name":"X","gender":"Woman","sex_at_birth":"intersex"})", "X",
            Gender::no_response, SexAtBirth::no_response},
           {R"({"id":1,"name":"X","gender":"non-binary","sex_at_birth":"intersect"})", "X",
            Gender::non_binary, SexAtBirth::intersex},
           {R"({"id":1,"name":"X","gender":"prefer-not-respond","sex_at_birth":"not-listed"})",
            "X", Gender::no_response, SexAtBirth::not_listed},
           {R"({"id":1,"name":"X","gender":"transgender","sex_at_birth":"man"})", "X",
            Gender::transgender, SexAtBirth::man},
       }) {
    Subject subject = to_subject(decoded<SubjectResponse>(c.json));
    EXPECT_EQ(subject.name, c.name) << c.json;
    EXPECT_EQ(subject.gender, c.gender) << c.json;
    EXPECT_EQ(subject.sex_at_birth, c.sex) << c.json;
  }

  // Every numeric and text member is copied, and the integer height 181 becomes 181.0.
  Subject full = to_subject(decoded<SubjectResponse>(
      R"({"id":9,"name":"N","weight":70.5,"height":181,"age":30,"birth_year":1994,
          "characteristics":"knee"})"));
  EXPECT_EQ(full.id, 9);
  EXPECT_EQ(full.weight, 70.5);
  EXPECT_EQ(full.height, 181.0);
  EXPECT_EQ(full.age, 30);
  EXPECT_EQ(full.birth_year, 1994);
  EXPECT_EQ(full.characteristics, "knee");
}

// Type ids 0 and 16 fall outside the known table. activity_type becomes nullopt, but the
// conversion still succeeds and keeps the other members.
TEST(ConvertActivity, UnknownTypeIdKeepsTheRest) {
  for (const char* id : {"0", "16"}) {
    Activity activity = to_activity(decoded<TrialResponse>(
        std::string(R"({"id":"t","session":"s","status":"x","name":"n","activity_type":{"id":)") +
        id + "}}"));
    EXPECT_EQ(activity.activity_type, std::nullopt) << id;
    EXPECT_EQ(activity.name, "n");
    EXPECT_EQ(activity.status, "x");
  }
}

// The session tree is read straight into domain records: members the domain
// does not keep are still checked as before.
TEST(DecodeSessionTree, UnkeptAndMappedMembersAreChecked) {
  // video_head leaves the video object open so each case can append its members and the closing
  // brackets. type_head ends right at the "activity_type" value.
  const std::string video_head = R"({"id":"t","session":"s","status":"x","videos":[{"id":"v","trial":"t")";
  const std::string type_head = R"({"id":"t","session":"s","status":"x","activity_type":)";
  struct Case {
    std::string json;
    const char* message;
  };
  // Each case breaks device_id or activity_type. The messages match the ones given for these
  // members elsewhere, such as the u32 message for -1.
  for (const Case& c : std::vector<Case>{
           {video_head + "}]}", "missing field `device_id`"},
           {video_head + R"(,"device_id":5}]})", "invalid type: integer `5`, expected a string"},
           {video_head + R"(,"device_id":null}]})", "invalid type: null, expected a string"},
           {video_head + R"(,"device_id":"a","device_id":"a"}]})", "duplicate field `device_id`"},
           {type_head + "5}", "invalid type: integer `5`, expected struct ActivityTypeResponse"},
           {type_head + R"("cmj"})",
            "invalid type: string \"cmj\", expected struct ActivityTypeResponse"},
           {type_head + "{}}", "missing field `id`"},
           {type_head + R"({"id":-1}})", "invalid value: integer `-1`, expected u32"},
       }) {
    EXPECT_EQ(failure<TrialResponse>(c.json), c.message) << c.json;
  }
  // decoded<TrialResponse> is assigned to an Activity here. Id 8 still maps to
  // counter_movement_jump, and null gives nullopt.
  Activity typed = decoded<TrialResponse>(type_head + R"({"id":8}})");
  EXPECT_EQ(typed.activity_type, ActivityType::counter_movement_jump);
  EXPECT_EQ(decoded<TrialResponse>(type_head + "null}").activity_type, std::nullopt);
  Activity with_video = decoded<TrialResponse>(video_head + R"(,"device_id":"cam"}]})");
  ASSERT_EQ(with_video.videos.size(), 1u);
  EXPECT_EQ(with_video.videos[0].id, "v");
  EXPECT_EQ(with_video.videos[0].activity, "t");
}

// Conversion rules traced by the cases. bilateral false with only "value" gives a scalar, and with
// no values a scalar of nullopt. Any side value makes it bilateral and drops "value": left 1 and
// value 7 give {1, nullopt}. bilateral true is always bilateral and ignores "value".
TEST(ConvertMetrics, ScalarOrBilateral) {
  struct Case {
    const char* members;
    MetricValue expected;
  };
  for (const Case& c : std::vector<Case>{
           {R"("bilateral":false,"value":1.5)", MetricValueScalar{1.5}},
           {R"("bilateral":false)", MetricValueScalar{std::nullopt}},
           {R"("bilateral":false,"value_right":2)", MetricValueBilateral{std::nullopt, 2.0}},
           {R"("bilateral":false,"value_left":1,"value":7)", MetricValueBilateral{1.0, std::nullopt}},
           {R"("bilateral":true)", MetricValueBilateral{std::nullopt, std::nullopt}},
           {R"("bilateral":true,"value":3,"value_left":null)",
            MetricValueBilateral{std::nullopt, std::nullopt}},
           {R"("bilateral":true,"value_left":1,"value_right":2)", MetricValueBilateral{1.0, 2.0}},
       }) {
    Metric metric = to_metric(decoded<MetricResponse>(std::string(R"({"name":"m",)") + c.members + "}"));
    // The alternatives are compared first, so a mismatch stops the case before std::get below
    // could throw.
    ASSERT_EQ(metric.value.index(), c.expected.index()) << c.members;
    if (const auto* scalar = std::get_if<MetricValueScalar>(&c.expected)) {
      EXPECT_EQ(std::get<MetricValueScalar>(metric.value).value, scalar->value) << c.members;
    } else {
      const auto& want = std::get<MetricValueBilateral>(c.expected);
      const auto& got = std::get<MetricValueBilateral>(metric.value);
      EXPECT_EQ(got.left, want.left) << c.members;
      EXPECT_EQ(got.right, want.right) << c.members;
    }
  }

  // A group without name or description gets an empty name and a nullopt description.
  // activity_type_id 8 is copied as a number.
  ActivityMetrics metrics = to_activity_metrics(decoded<ActivityMetricsResponse>(
      R"({"activity_id":"a","activity_type_id":8,"groups":[
          {"metrics":[]},
          {"name":"Jump","description":"d","metrics":[{"name":"h","description":"cm","bilateral":false,"value":30}]}]})"));
  EXPECT_EQ(metrics.activity_id, "a");
  EXPECT_EQ(metrics.activity_type_id, 8);
  ASSERT_EQ(metrics.groups.size(), 2u);
  EXPECT_EQ(metrics.groups[0].name, "");
  EXPECT_EQ(metrics.groups[0].description, std::nullopt);
  EXPECT_EQ(metrics.groups[1].name, "Jump");
  EXPECT_EQ(metrics.groups[1].description, "d");
  EXPECT_EQ(metrics.groups[1].metrics.at(0).description, "cm");
}

// Handles copy task_id into id; a tag's name becomes value and display_name becomes label.
TEST(ConvertHandlesAndTags, CopyTheirMembers) {
  EXPECT_EQ(to_analysis(decoded<AnalysisResponse>(R"({"task_id":"t-1"})")).id, "t-1");
  EXPECT_EQ(to_archive(decoded<AsyncDownloadResponse>(R"({"task_id":"t-2"})")).id, "t-2");
  ActivityTag tag = to_activity_tag(decoded<ActivityTagResponse>(R"({"name":"v","display_name":"L"})"));
  EXPECT_EQ(tag.value, "v");
  EXPECT_EQ(tag.label, "L");
  EXPECT_EQ(decoded<SubjectListResponse>(R"({"subjects":[{"id":1},{"id":2}]})").subjects.size(), 2u);
}

TEST(DecodeImport, ActivitiesDocument) {
  // activity_type is read by its enum name, such as lateral_stepdown. meta and parameters stay raw
  // JSON. A string of parameters stays a JSON string rather than being parsed. An object compares
  // equal whatever its key order, and null stays null.
  auto activities = decoded<std::vector<ImportActivity>>(R"([
    {"name":"Neutral","activity_type":"lateral_stepdown","meta":{"k":[1,2]},
     "videos":[{"video":"https://x/a.mov","device_id":"d1","parameters":"{\"fps\":60}"},
               {"video":"https://x/b.mov","device_id":"d2","parameters":{"b":1,"a":null}}]},
    {"meta":null,"videos":[{"video":"u","device_id":"d","parameters":null}]}])");
  ASSERT_EQ(activities.size(), 2u);
  EXPECT_EQ(activities[0].name, "Neutral");
  EXPECT_EQ(activities[0].activity_type, ActivityType::lateral_stepdown);
  EXPECT_EQ(activities[0].meta, nlohmann::json::parse(R"({"k":[1,2]})"));
  EXPECT_EQ(activities[0].videos[0].parameters, "{\"fps\":60}");
  EXPECT_EQ(activities[0].videos[1].parameters, nlohmann::json::parse(R"({"a":null,"b":1})"));
  EXPECT_EQ(activities[1].name, std::nullopt);
  EXPECT_EQ(activities[1].activity_type, std::nullopt);
  EXPECT_EQ(activities[1].meta, std::nullopt);
  EXPECT_TRUE(activities[1].videos[0].parameters.is_null());

  // "parameters" is required even though null is allowed; "videos" is required as well.
  EXPECT_EQ(failure<std::vector<ImportActivity>>(R"([{"videos":[{"video":"u","device_id":"d"}]}])"),
            "missing field `parameters`");
  EXPECT_EQ(failure<std::vector<ImportActivity>>(R"([{"name":"n"}])"), "missing field `videos`");
  // The unknown-name message lists every ActivityType name. It is checked by its prefix and by one
  // adjacent pair rather than in full.
  std::string unknown =
      failure<std::vector<ImportActivity>>(R"([{"activity_type":"lateral_step_down","videos":[]}])");
  EXPECT_EQ(unknown.rfind("unknown variant `lateral_step_down`, expected one of "
                          "`counter_movement_jump`, `gait`, ",
                          0),
            0u)
      << unknown;
  EXPECT_NE(unknown.find("`lateral_stepdown`, `lunge`"), std::string::npos) << unknown;
}

// Unlike records, a generic value keeps the last of duplicate keys, and it holds
// 18446744073709551615 as an unsigned 64-bit integer.
TEST(DecodeGeneric, AnyValue) {
  auto value = decoded<nlohmann::json>(R"({"b":1,"a":[true,null,-2,18446744073709551615,0.25],"b":2})");
  // The last of duplicate keys wins.
  EXPECT_EQ(value["b"], 2);
  EXPECT_EQ(value["a"][3].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(value["a"][4].get<double>(), 0.25);
}

// decode_value applies the record rules to a parsed value: the wrapped shape, missing-field
// messages and null for std::optional.
TEST(DecodeGeneric, ParsedValuesFollowTheSameRules) {
  auto ok = decode_value<MaybeWrappedTrialResponse>(
      nlohmann::json::parse(R"({"data":{"id":"t","session":"s","status":"x"}})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->wrapped);
  auto missing = decode_value<AnalysisResponse>(nlohmann::json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `task_id`");
  EXPECT_TRUE(decode_value<std::optional<AnalysisResponse>>(nullptr).has_value());
  // A value holding invalid UTF-8 cannot be read back: an error, not a throw.
  EXPECT_FALSE(decode_value<Nothing>(nlohmann::json("\xff")).has_value());
}

// With kDecodePadding extra capacity reserved, decode works in the string's own buffer. The data
// pointer stays the same, and afterwards the text is unchanged.
TEST(DecodeInPlace, ReusesTheBodyAndLeavesItsText) {
  std::string body = R"({"url":"https://a/b.zip"})";
  body.reserve(body.size() + kDecodePadding);
  const char* storage = body.data();
  auto ready = decode<ArchiveReadyResponse>(body);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->url, "https://a/b.zip");
  EXPECT_EQ(body.data(), storage);  // no reallocation when padding is reserved
  EXPECT_EQ(body, R"({"url":"https://a/b.zip"})");
}

}  // namespace
}  // namespace kinovel::models
