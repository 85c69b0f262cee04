/*
 * Tests the enum tables. Each value has a name, checked by enum_from_name and enum_name, and a
 * wire string, checked by enum_from_wire and enum_wire; the two may differ. Lookups match only
 * exactly, and every value must round trip both ways. Further cases cover the activity type id
 * table and its per-type columns, the index encoding of motion data kinds, tagged motion data
 * types, and the text form of filter frequencies.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "models/enums.hpp"

namespace kinovel {
namespace {

// Names and wire strings can differ: fps_240 is "240", v0_3 is "v0.3" and intersex is "intersect".
TEST(EnumNames, NameAndWireConversionsFollowTheTables) {
  EXPECT_EQ(enum_wire(*enum_from_name<Framerate>("fps_240")), "240");
  EXPECT_EQ(enum_wire(*enum_from_name<OpenSimModel>("lai_uhlrich_2022")), "LaiUhlrich2022");
  EXPECT_EQ(enum_wire(*enum_from_name<CoreEngine>("v0_3")), "v0.3");
  EXPECT_EQ(enum_wire(*enum_from_name<DataSharing>("share_processed_data_and_deidentified_videos")),
            "Share processed data and de-identified videos");
  EXPECT_EQ(enum_wire(*enum_from_name<CheckerboardPlacement>("parallel")), "Parallel");
  EXPECT_EQ(enum_wire(*enum_from_name<SexAtBirth>("intersex")), "intersect");
  EXPECT_EQ(enum_wire(*enum_from_name<Gender>("no_response")), "prefer-not-respond");
  EXPECT_EQ(enum_wire(*enum_from_name<Gender>("non_binary")), "non-binary");
  EXPECT_EQ(enum_name(SexAtBirth::not_listed), "not_listed");
  EXPECT_EQ(enum_from_wire<RecordingState>("done"), RecordingState::done);
}

TEST(EnumNames, MatchingIsExact) {
  // Matching is exact: a changed case, surrounding spaces, a wire string or empty text all give
  // nullopt.
  for (const char* rejected : {"Fps_60", "fps_60 ", " fps_60", "60", ""}) {
    EXPECT_EQ(enum_from_name<Framerate>(rejected), std::nullopt) << '"' << rejected << '"';
  }
  // Wire strings are not names.
  EXPECT_EQ(enum_from_name<SexAtBirth>("intersect"), std::nullopt);
  EXPECT_EQ(enum_from_name<ActivityType>("lateral_step_down"), std::nullopt);
  EXPECT_EQ(enum_from_name<ActivityType>("lateral_stepdown"), ActivityType::lateral_stepdown);
  // The message keeps the input verbatim, trailing space included.
  EXPECT_EQ(invalid_value_message("fps_60 "), "Invalid value: fps_60 ");
}

TEST(EnumNames, EveryValueRoundTripsThroughItsNameAndWire) {
  // The generic lambda takes a value-initialised enum only for its type. enum_at walks indices 0
  // to count − 1 and gives nullopt one past the end. A round trip fails if two values share a name
  // or a wire string.
  const auto check = [](auto tag) {
    using E = decltype(tag);
    for (std::size_t i = 0; i < enum_count<E>(); ++i) {
      const E value = *enum_at<E>(i);
      EXPECT_EQ(enum_from_name<E>(enum_name(value)), value);
      EXPECT_EQ(enum_from_wire<E>(enum_wire(value)), value);
    }
    EXPECT_EQ(enum_at<E>(enum_count<E>()), std::nullopt);
  };
  check(ActivityType{});
  check(Gender{});
  check(SexAtBirth{});
  check(Framerate{});
  check(OpenSimModel{});
  check(ScalingSetup{});
  check(CoreEngine{});
  check(DataSharing{});
  check(CheckerboardPlacement{});
  check(VideoVersion{});
  check(ActivitySortOrder{});
  check(AnalysisDataType{});
  check(ResultFileFormat{});
  check(RecordingState{});
  check(AnalysisTaskState{});
  check(MotionDataKind{});
}

TEST(EnumNames, UnknownVariantListsEveryAcceptedString) {
  EXPECT_EQ(unknown_variant_message<AnalysisTaskState>("successful"),
            "unknown variant `successful`, expected one of `successfull`, `failed`, `processing`");
  EXPECT_EQ(unknown_variant_message<RecordingState>("Done"),
            "unknown variant `Done`, expected one of `recording`, `uploading`, `processing`, "
            "`done`, `error`");
}

TEST(ActivityTypes, IdLookupCoversOneToFifteenOnly) {
  EXPECT_EQ(activity_type_from_id(8), ActivityType::counter_movement_jump);
  EXPECT_EQ(activity_type_from_id(14), ActivityType::lateral_stepdown);
  // Only ids 1 to 15 map. 4294967304 is 2^32 + 8, so if it were cut to 32 bits it would give 8 and
  // counter_movement_jump; it must give nullopt.
  for (std::int64_t unknown : {0LL, 16LL, -1LL, 4294967304LL}) {
    EXPECT_EQ(activity_type_from_id(unknown), std::nullopt) << unknown;
  }
  // Fifteen distinct ids whose smallest is 1 and largest is 15 means the table holds exactly the
  // ids 1 to 15.
  std::set<std::int32_t> ids;
  for (const auto& row : kActivityTypes) {
    EXPECT_EQ(activity_type_from_id(row.id), row.value) << row.name;
    ids.insert(row.id);
  }
  EXPECT_EQ(ids.size(), 15u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 15);
}

TEST(ActivityTypes, PerTypeColumns) {
  EXPECT_EQ(analysis_function_id(ActivityType::counter_movement_jump), 36);
  EXPECT_EQ(analysis_function_id(ActivityType::lunge), 69);
  EXPECT_EQ(report_result_tag(ActivityType::lateral_stepdown), "lateral_step_down_report");
  EXPECT_EQ(data_result_tag(ActivityType::gait), "overground_gait_data");
  EXPECT_EQ(activity_type_id(ActivityType::treadmill_gait), 2);
}

TEST(MotionDataTypes, EncodingFollowsGroupAndFormat) {
  EXPECT_EQ(motion_data_index(MotionDataKind::animation), 0);
  EXPECT_EQ(motion_data_index(MotionDataKind::kinematics_csv), 2);
  EXPECT_EQ(motion_data_index(MotionDataKind::markers_trc), 3);
  EXPECT_EQ(motion_data_index(MotionDataKind::model), 5);
  // make_motion_data_kind combines a group and a format into one kind, and an index past the table
  // (6) gives nullopt.
  EXPECT_EQ(make_motion_data_kind(MotionDataGroup::markers, MotionDataFormat::csv),
            MotionDataKind::markers_csv);
  EXPECT_EQ(motion_data_kind_from_index(1), MotionDataKind::kinematics_mot);
  EXPECT_EQ(motion_data_kind_from_index(6), std::nullopt);
}

TEST(MotionDataTypes, ResultTagsAndNames) {
  // Both kinematics formats share the result tag ik_results.
  EXPECT_EQ(motion_data_result_tag(MotionDataKind::kinematics_mot), "ik_results");
  EXPECT_EQ(motion_data_result_tag(MotionDataKind::kinematics_csv), "ik_results");
  EXPECT_EQ(motion_data_result_tag(MotionDataKind::markers_csv), "marker_data");
  EXPECT_EQ(motion_data_type_name(MotionDataKind::kinematics_csv), "kinematics_csv");

  // A tagged type carries its own string, used as both its name and its result tag, and its
  // extension defaults to "bin". Asking for its index returns an error value rather than throwing.
  const MotionDataType tagged = TaggedMotionDataType{"acme-sensor"};
  EXPECT_EQ(std::get<TaggedMotionDataType>(tagged).extension, "bin");
  EXPECT_EQ(motion_data_type_name(tagged), "acme-sensor");
  EXPECT_EQ(motion_data_result_tag(tagged), "acme-sensor");

  auto tagged_index = motion_data_index(tagged);
  ASSERT_FALSE(tagged_index.has_value());
  EXPECT_EQ(tagged_index.error(),
            "internal error: entered unreachable code: Tagged types use a dedicated path and are "
            "never wire-encoded");
  // A MotionDataType holding a kind gives that kind's index.
  auto model_index = motion_data_index(MotionDataType{MotionDataKind::model});
  ASSERT_TRUE(model_index.has_value());
  EXPECT_EQ(*model_index, 5);
}

TEST(FilterFrequencies, WireText) {
  // Default is the text "default", and a Hz value is written in decimal up to the u32 maximum.
  EXPECT_EQ(filter_frequency_wire(FilterFrequencyDefault{}), "default");
  EXPECT_EQ(filter_frequency_wire(FilterFrequencyHz{0}), "0");
  EXPECT_EQ(filter_frequency_wire(FilterFrequencyHz{12}), "12");
  EXPECT_EQ(filter_frequency_wire(FilterFrequencyHz{4294967295u}), "4294967295");
}

}  // namespace
}  // namespace kinovel
