// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The grade node graph inside the "grade" effect: defaults of every node record (the qualifier's
// own `sat` default included), the positional forms, the error words, and the writer that leaves
// out whatever equals the record's default.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <variant>

#include "doc_fixture.hpp"
#include "dwelmor_shared/effect.hpp"
#include "dwelmor_shared/grade_node.hpp"

namespace dwelmor_shared {
namespace {

using testing::expect_effects_errors;
using testing::read_effect;

// Reads the nodes of {"type":"grade","nodes":NODES}.
std::vector<GradeNode> read_nodes(const std::string& nodes) {
  // Splices the caller's text in as the value of nodes, so any JSON form of the list, malformed
  // ones included, reaches the effect reader unchanged.
  auto e = read_effect(R"({"type":"grade","nodes":)" + nodes + "}");
  // The ternary calls error() only when the read failed, and the message names both the node text
  // and the reader's error.
  EXPECT_TRUE(e.has_value()) << nodes << ": " << (e ? "" : e.error().to_string());
  // An empty list lets the test go on after the failed expectation instead of dereferencing a
  // missing effect.
  if (!e) return {};
  // std::get throws if the reader produced some other effect kind, so a wrong dispatch fails the
  // test rather than passing.
  return std::get<GradeEffect>(e->v).nodes;
}

// Wraps one node in a one-element list. A failed read gives a default GradeNode, so callers never
// index an empty list, and read_nodes has already reported the failure.
GradeNode read_node(const std::string& node) {
  auto nodes = read_nodes("[" + node + "]");
  return nodes.empty() ? GradeNode{} : nodes[0];
}

// An empty object must equal the value-initialised record. The explicit checks below also pin the
// individual default numbers, so a change made to the struct and the reader together still shows
// up.
TEST(GradeNodes, EmptyNodeIsEnabledSerialFullMixAndNeutral) {
  GradeNode n = read_node("{}");
  EXPECT_EQ(n, GradeNode{});
  EXPECT_TRUE(n.enabled);
  EXPECT_EQ(n.input, NodeInput::Serial);
  EXPECT_EQ(n.mix, Property::constant(1.0));
  // The key starts with neither a qualifier nor any window.
  EXPECT_FALSE(n.key.qualifier.has_value());
  EXPECT_TRUE(n.key.windows.empty());
  EXPECT_EQ(n.primaries.pivot, 0.435);
  EXPECT_EQ(n.log.low_range, 0.33);
  EXPECT_EQ(n.log.high_range, 0.66);
  EXPECT_FALSE(n.lut.has_value());
}

// A qualifier object without sat gives sat the qualifier's own default, which is switched on. An
// explicit sat object, even an empty one, starts from the plain QualRange default, which is off.
TEST(GradeNodes, QualifierDefaultsDependOnWhetherSatIsPresent) {
  const Qualifier empty = *read_node(R"({"key":{"qualifier":{}}})").key.qualifier;
  EXPECT_EQ(empty.hue, (QualHue{true, 25.0, 40.0, 15.0}));
  // This is the qualifier's own sat default and differs from QualRange{}: on, low 0.15 and fourth
  // field 0.05.
  EXPECT_EQ(empty.sat, (QualRange{true, 0.15, 1.0, 0.05, 0.0}));
  EXPECT_EQ(empty.lum, (QualRange{false, 0.0, 1.0, 0.0, 0.0}));
  EXPECT_EQ(empty.blur, 0.0);

  const Qualifier sat_only = *read_node(R"({"key":{"qualifier":{"sat":{}}}})").key.qualifier;
  // Hue is unaffected by whether sat is present.
  EXPECT_EQ(sat_only.hue, empty.hue);
  EXPECT_EQ(sat_only.sat, QualRange{});
  EXPECT_FALSE(sat_only.sat.on);

  const Qualifier partial =
      *read_node(R"({"key":{"qualifier":{"sat":{"low":0.3},"hue":[false,90]}}})").key.qualifier;
  // Missing sat fields fall back to QualRange defaults, not to the qualifier's sat default, so on
  // is false and the fourth field is 0.0 rather than 0.05.
  EXPECT_EQ(partial.sat, (QualRange{false, 0.3, 1.0, 0.0, 0.0}));
  // The hue array fills fields by position, on and then 90. The absent trailing positions keep the
  // QualHue defaults 40 and 15.
  EXPECT_EQ(partial.hue, (QualHue{false, 90.0, 40.0, 15.0}));
}

TEST(GradeNodes, WindowsLutsAndPositionalForms) {
  // One node exercises windows, key flags, a LUT and the input together. The first window is an
  // empty object and must read as the Window default.
  GradeNode n = read_node(
      R"({"key":{"windows":[{},{"shape":"polygon","points":[[0,0],[1,1]],"mode":"subtract"}],)"
      R"("invert":true},"lut":{"strength":0.5},"input":"layer"})");
  ASSERT_EQ(n.key.windows.size(), 2u);
  EXPECT_EQ(n.key.windows[0], Window{});
  EXPECT_EQ(n.key.windows[0].shape, WindowShape::Ellipse);
  EXPECT_EQ(n.key.windows[0].w, 0.6);
  EXPECT_EQ(n.key.windows[0].softness, 0.2);
  EXPECT_EQ(n.key.windows[1].shape, WindowShape::Polygon);
  EXPECT_EQ(n.key.windows[1].mode, WindowMode::Subtract);
  EXPECT_EQ(n.key.windows[1].points.size(), 2u);
  EXPECT_TRUE(n.key.invert);
  // A LUT object with only strength keeps an empty lut_url.
  EXPECT_EQ(n.lut, (NodeLut{"", 0.5}));
  EXPECT_EQ(n.input, NodeInput::Layer);

  // Array form of a node: positions run id, label, enabled, input, mix. Later positions may be
  // left out.
  GradeNode arr = read_node(R"(["n1","Skin",false,"parallel",{"static_value":0.25}])");
  EXPECT_EQ(arr.id, "n1");
  EXPECT_EQ(arr.label, "Skin");
  EXPECT_FALSE(arr.enabled);
  EXPECT_EQ(arr.input, NodeInput::Parallel);
  EXPECT_EQ(arr.mix, Property::constant(0.25));

  // Primaries as an array give lift and then gamma by position. Gain is not supplied and keeps its
  // default of ones.
  GradeNode prim = read_node(R"({"primaries":[[0.1,0,0],[1,1,2]],"log":{"midtones":[0,0.5,0]}})");
  EXPECT_EQ(prim.primaries.lift, (std::array<double, 3>{0.1, 0.0, 0.0}));
  EXPECT_EQ(prim.primaries.gamma, (std::array<double, 3>{1.0, 1.0, 2.0}));
  EXPECT_EQ(prim.primaries.gain, (std::array<double, 3>{1.0, 1.0, 1.0}));
  EXPECT_EQ(prim.log.midtones[1], 0.5);

  // Ten nodes, three disabled: the reader keeps every one, in order.
  std::string ten = "[";
  // k % 4 == 1 disables nodes 1, 5 and 9, so checking the last node shows the order held to the
  // end.
  for (int k = 0; k < 10; ++k)
    ten += std::string(k ? "," : "") + (k % 4 == 1 ? R"({"enabled":false})" : "{}");
  auto nodes = read_nodes(ten + "]");
  EXPECT_EQ(nodes.size(), 10u);
  EXPECT_FALSE(nodes[9].enabled);
}

// Each row pairs an effects document with its exact error message. Enum words are lower case and
// case-sensitive, fixed-length arrays refuse other lengths, and the positional node form stops at
// eleven elements.
TEST(GradeNodes, ErrorWords) {
  expect_effects_errors({
      {R"([{"type":"grade","nodes":[{"input":"Serial"}]}]|)",
       "unknown variant `Serial`, expected one of `serial`, `parallel`, `layer`"},
      {R"([{"type":"grade","nodes":[{"primaries":{"lift":[0,0]}}]}]|)",
       "invalid length 2, expected an array of length 3"},
      {R"([{"type":"grade","nodes":[{"log":{"shadows":[0,0,0,0]}}]}]|)",
       "invalid length 4, expected 3 elements in sequence"},
      {R"([{"type":"grade","nodes":[{"mix":1}]}]|)",
       "data did not match any variant of untagged enum Property"},
      {R"([{"type":"grade","nodes":[{"key":{"windows":[{"shape":"circle"}]}}]}]|)",
       "unknown variant `circle`, expected one of `rect`, `ellipse`, `gradient`, `polygon`"},
      {R"([{"type":"grade","nodes":[{"key":{"windows":[{"mode":"Add"}]}}]}]|)",
       "unknown variant `Add`, expected `add` or `subtract`"},
      {R"([{"type":"grade","nodes":[{"id":"a","id":"b"}]}]|)", "duplicate field `id`"},
      {R"([{"type":"grade","nodes":[{"key":{"qualifier":{"hue":{"on":1}}}}]}]|)",
       "invalid type: integer `1`, expected a boolean"},
      {R"([{"type":"grade","nodes":[{"key":{"qualifier":7}}]}]|)",
       "invalid type: integer `7`, expected struct Qualifier"},
      {R"([{"type":"grade","nodes":[["a","b",true,"serial",{"static_value":1},{},{},{},{},{},null,0]]}]|)",
       "invalid length 12, expected 11 elements in sequence"},
      {R"([{"type":"grade","nodes":[{"lut":{"strength":"1"}}]}]|)",
       "invalid type: string \"1\", expected f64"},
  });
}

// Each row changes one thing of a default node and names the only text that must appear.
TEST(GradeNodeWriter, WritesOnlyWhatDiffersFromTheRecordDefault) {
  // Each row has a label for SCOPED_TRACE, an edit applied to a default node, and the exact node
  // text the writer must produce.
  const struct {
    const char* name;
    std::function<void(GradeNode&)> change;
    const char* want;
  } cases[] = {
      {"default", [](GradeNode&) {}, "{}"},
      {"empty strings",
       [](GradeNode& n) {
         // Empty strings equal the default, so the writer drops id and label entirely.
         n.id = "";
         n.label = "";
       },
       "{}"},
      {"id", [](GradeNode& n) { n.id = "a"; }, R"({"id":"a"})"},
      {"label", [](GradeNode& n) { n.label = "Skin"; }, R"({"label":"Skin"})"},
      {"disabled", [](GradeNode& n) { n.enabled = false; }, R"({"enabled":false})"},
      {"input", [](GradeNode& n) { n.input = NodeInput::Parallel; }, R"({"input":"parallel"})"},
      {"mix", [](GradeNode& n) { n.mix = Property::constant(0.5); },
       R"({"mix":{"static_value":0.5}})"},
      {"keyframed mix", [](GradeNode& n) { n.mix = Property::keyframes({}); },
       R"({"mix":{"keyframes":[]}})"},
      {"default qualifier", [](GradeNode& n) { n.key.qualifier = Qualifier{}; },
       R"({"key":{"qualifier":{}}})"},
      {"plain sat range",
       [](GradeNode& n) {
         // Setting sat to QualRange{} moves it off the qualifier's own sat default, so the writer
         // emits sat. Inside it every field equals QualRange{}, which gives an empty object.
         n.key.qualifier = Qualifier{};
         n.key.qualifier->sat = QualRange{};
       },
       R"({"key":{"qualifier":{"sat":{}}}})"},
      {"lum on",
       [](GradeNode& n) {
         n.key.qualifier = Qualifier{};
         // Only the differing field inside lum is written. The rest of the qualifier stays at its
         // defaults and is left out.
         n.key.qualifier->lum.on = true;
       },
       R"({"key":{"qualifier":{"lum":{"on":true}}}})"},
      {"hue off",
       [](GradeNode& n) {
         n.key.qualifier = Qualifier{};
         n.key.qualifier->hue.on = false;
       },
       R"({"key":{"qualifier":{"hue":{"on":false}}}})"},
      {"negative zero blur",
       [](GradeNode& n) {
         n.key.qualifier = Qualifier{};
         // -0.0 compares equal to 0.0, so negative zero counts as the default and is not written.
         n.key.qualifier->blur = -0.0;
       },
       R"({"key":{"qualifier":{}}})"},
      {"clean ends",
       [](GradeNode& n) {
         n.key.qualifier = Qualifier{};
         n.key.qualifier->clean_white = 0.25;
       },
       R"({"key":{"qualifier":{"clean_white":0.25}}})"},
      {"default window", [](GradeNode& n) { n.key.windows.emplace_back(); },
       R"({"key":{"windows":[{}]}})"},
      {"polygon window",
       [](GradeNode& n) {
         // For a polygon with two points, each differing window field is written, in the order
         // shape, mode, points, with whole coordinates given a .0.
         Window w;
         w.shape = WindowShape::Polygon;
         w.mode = WindowMode::Subtract;
         w.points = {{0.0, 0.5}, {1.0, 0.25}};
         n.key.windows.push_back(w);
       },
       R"({"key":{"windows":[{"shape":"polygon","mode":"subtract","points":[[0.0,0.5],[1.0,0.25]]}]}})"},
      {"key flags",
       [](GradeNode& n) {
         n.key.invert = true;
         n.key.from_previous = true;
       },
       R"({"key":{"invert":true,"from_previous":true}})"},
      {"gamma",
       [](GradeNode& n) {
         // One differing channel makes the whole three-element gamma array appear, with whole
         // numbers written as 1.0.
         n.primaries.gamma = {1.0, 1.0, 2.0};
       },
       R"({"primaries":{"gamma":[1.0,1.0,2.0]}})"},
      {"pivot alone", [](GradeNode& n) { n.primaries.pivot = 0.5; },
       R"({"primaries":{"pivot":0.5}})"},
      {"nan contrast", [](GradeNode& n) { n.primaries.contrast = std::nan(""); },
       R"({"primaries":{"contrast":null}})"},
      {"light block",
       [](GradeNode& n) {
         // These are assigned midtone_detail first but written with shadows first, because the
         // writer keeps its own field order.
         n.primaries.midtone_detail = -0.25;
         n.primaries.shadows = 0.5;
       },
       R"({"primaries":{"shadows":0.5,"midtone_detail":-0.25}})"},
      {"log range", [](GradeNode& n) { n.log.low_range = 0.3; }, R"({"log":{"low_range":0.3}})"},
      {"curve",
       [](GradeNode& n) {
         // Curves are lists of points, and one point on g is enough to make the curves record
         // non-default.
         n.curves.g = {{0.0, 0.1}};
       },
       R"({"curves":{"g":[[0.0,0.1]]}})"},
      {"sat curve",
       [](GradeNode& n) {
         n.hue_curves.sat_sat = {{0.5, 0.75}};
       },
       R"({"hue_curves":{"sat_sat":[[0.5,0.75]]}})"},
      {"default lut", [](GradeNode& n) { n.lut = NodeLut{}; }, R"({"lut":{}})"},
      {"lut",
       [](GradeNode& n) {
         // Both LUT fields differ from the default, so both keys appear.
         n.lut = NodeLut{"x.cube", 0.5};
       },
       R"({"lut":{"lut_url":"x.cube","strength":0.5}})"},
  };
  // Every row builds a one-node effect and serialises it. Except for the NaN row, it then reads
  // the text back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GradeEffect g;
    g.nodes.emplace_back();
    c.change(g.nodes[0]);
    const std::string text = Effect{g}.serialize();
    EXPECT_EQ(text, std::string(R"({"type":"grade","nodes":[)") + c.want + "]}");
    if (c.name == std::string("nan contrast"))
      continue;  // NaN is written as null, which does not read
    auto back = read_effect(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Comparing the whole effect shows that everything the writer omitted reads back as the same
    // default values.
    EXPECT_EQ(std::get<GradeEffect>(back->v), g);
  }
}

// is_default is checked per record. A default-constructed record reports true, and one changed
// field flips it.
TEST(GradeNodeWriter, IsDefaultPerRecord) {
  EXPECT_TRUE(is_default(NodeKey{}));
  EXPECT_TRUE(is_default(NodePrimaries{}));
  EXPECT_TRUE(is_default(NodeLog{}));
  EXPECT_TRUE(is_default(NodeCurves{}));
  EXPECT_TRUE(is_default(NodeHueCurves{}));

  NodeKey key;
  key.qualifier = Qualifier{};
  EXPECT_FALSE(is_default(key));
  NodePrimaries prim;
  // NaN is unequal to every value, its own default included, so a NaN hue makes the record
  // non-default.
  prim.hue = std::nan("");
  EXPECT_FALSE(is_default(prim));
  // Negative zero equals zero, so it counts as default, in line with the writer row that drops a
  // -0.0 blur.
  prim.hue = -0.0;
  EXPECT_TRUE(is_default(prim));
  NodeLog log;
  log.high_range = 0.7;
  EXPECT_FALSE(is_default(log));
  NodeCurves curves;
  curves.b = {{0.0, 0.0}};
  EXPECT_FALSE(is_default(curves));
  NodeHueCurves hue;
  hue.hue_lum = {{0.5, 0.5}};
  EXPECT_FALSE(is_default(hue));
}

}  // namespace
}  // namespace dwelmor_shared
