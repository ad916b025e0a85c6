#include <gtest/gtest.h>

#include "dsl/types.h"

namespace quintavo::dsl {
namespace {

using D = DeclaredType;
using DK = DeclaredType::Kind;
using T = TdslType;
using TK = TdslType::Kind;

TEST(TdslType, StructuralEquality) {
    struct Case {
        TdslType a;
        TdslType b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {T::price(Currency::USD), T::price(Currency::Generic), false},
        {T::price(Currency::EUR), T::price(Currency::EUR), true},
        {T::volume(VolumeUnit::Units), T::volume(VolumeUnit::Units), true},
        {T::volume(VolumeUnit::Lots), T::volume(VolumeUnit::Units), false},
        {T::function({TK::Double}, TK::Double), T::function({TK::Double, TK::Double}, TK::Double), false},
        {T::function({TK::Double, TK::Int}, TK::Bool), T::function({TK::Double, TK::Int}, TK::Bool), true},
        {T::function({TK::Double}, TK::Bool), T::function({TK::Double}, TK::Int), false},
        {T::tuple({}), T::tuple({}), true},
        {T::tuple({TK::Int, TK::Double}), T::tuple({TK::Int, TK::Int}), false},
        {T::array(T::array(TK::Int)), T::array(T::array(TK::Int)), true},
        {T::array(T::array(TK::Int)), T::array(T::vector(TK::Int)), false},
        {T::array(TK::Int), T::vector(TK::Int), false},
        {TK::Unknown, TK::Unknown, true},
        {TK::Error, TK::Error, true},
        {TK::Int, TK::Double, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tdsl_type_eq(c.a, c.b), c.equal) << to_string(c.a) << " vs " << to_string(c.b);
        EXPECT_EQ(tdsl_type_eq(c.b, c.a), c.equal) << to_string(c.b) << " vs " << to_string(c.a);
    }
}

TEST(TdslType, ResolutionOfDeclaredTypes) {
    struct Case {
        DeclaredType declared;
        std::string_view resolved;
        std::string_view basic;
    };
    const std::vector<Case> cases = {
        {DK::Int, "Int", "Int"},
        {DK::Void, "Void", "Void"},
        {DK::Price, "Price(Generic)", "Unknown"},
        {DK::Volume, "Volume(Units)", "Unknown"},
        {DK::Timestamp, "Datetime", "Unknown"},
        {DK::Timeframe, "Timeframe", "Unknown"},
        {DK::Auto, "Unknown", "Unknown"},
        {DK::RuntimeError, "Unknown", "Unknown"},
        {D::user_defined("Point"), "Unknown", "Unknown"},
        {D::template_type("Map", {DK::Int, DK::Double}), "Unknown", "Unknown"},
        {D::pointer(D::reference(D::array(DK::Int, 5))), "Array(Int)", "Unknown"},
        {D::vector(DK::Int), "Vector(Int)", "Unknown"},
        {D::array(DK::Price), "Array(Price(Generic))", "Array(Unknown)"},
        {D::array(D::array(DK::Int, 3)), "Array(Array(Int))", "Array(Array(Int))"},
        {D::tuple({DK::Int, D::pointer(DK::Bool)}), "Tuple([Int, Bool])", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(resolve_declared_type(c.declared)), c.resolved) << to_string(c.declared);
        EXPECT_EQ(to_string(basic_tdsl_type(c.declared)), c.basic) << to_string(c.declared);
    }
}

TEST(TdslType, Acceptance) {
    struct Case {
        TdslType expected;
        TdslType actual;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {T::array(TK::Double), TK::Double, false},
        {T::array(TK::Double), TK::Unknown, true},
        {T::array(TK::Double), T::array(TK::Unknown), true},
        {T::array(TK::Double), T::array(TK::Int), true},
        {T::array(TK::Double), T::array(T::volume(VolumeUnit::Units)), false},
        {T::array(T::array(TK::Int)), T::array(T::array(TK::Bool)), true},
        {TK::Int, TK::Double, false},
        {TK::Int, TK::Bool, true},
        {TK::Double, TK::Bool, true},
        {TK::Double, TK::Int, true},
        {TK::Bool, TK::Int, false},
        {TK::String, TK::String, true},
        {TK::Void, TK::Void, true},
        {T::price(Currency::Generic), T::price(Currency::Generic), false},
        {T::vector(TK::Double), T::vector(TK::Double), false},
        {T::tuple({}), TK::Unknown, true},
        {TK::Unknown, T::function({TK::Double}, TK::Double), true},
        {TK::Datetime, TK::Datetime, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(type_accepts(c.expected, c.actual), c.accepted) << to_string(c.expected) << " <- " << to_string(c.actual);
}

TEST(TdslType, TextForms) {
    struct Case {
        TdslType type;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {TK::Int, "Int"},
        {TK::Datetime, "Datetime"},
        {TK::Unknown, "Unknown"},
        {T::price(Currency::BTC), "Price(BTC)"},
        {T::volume(VolumeUnit::Contracts), "Volume(Contracts)"},
        {T::array(TK::Double), "Array(Double)"},
        {T::vector(TK::Int), "Vector(Int)"},
        {T::tuple({TK::Int, TK::Double}), "Tuple([Int, Double])"},
        {T::tuple({}), "Tuple([])"},
        {T::function({TK::Double, TK::Double}, TK::Double),
         "Function { parameters: [Double, Double], return_type: Double }"},
        {T::function({}, T::array(TK::Double)), "Function { parameters: [], return_type: Array(Double) }"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.type), c.expected);
}

TEST(DeclaredType, TextForms) {
    struct Case {
        DeclaredType type;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {DK::Timestamp, "Timestamp"},
        {DK::IndexOutOfBoundsError, "IndexOutOfBoundsError"},
        {D::array(DK::Double), "Array(Double, None)"},
        {D::array(DK::Int, 10), "Array(Int, Some(10))"},
        {D::pointer(DK::Int), "Pointer(Int)"},
        {D::reference(D::vector(DK::Bool)), "Reference(Vector(Bool))"},
        {D::tuple({DK::Int, DK::Double}), "Tuple([Int, Double])"},
        {D::user_defined("Point"), R"(UserDefined("Point"))"},
        {D::exception("bad \"x\"\\\n"), R"(Exception("bad \"x\"\\\n"))"},
        {D::template_type("Map", {DK::Int, DK::Double}), R"(Template { name: "Map", arguments: [Int, Double] })"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.type), c.expected);
}

TEST(DeclaredType, CopiesAreDeep) {
    DeclaredType original = D::tuple({D::array(D::user_defined("P"), 3)});
    DeclaredType copy = original;
    original = DK::Int;
    EXPECT_EQ(to_string(copy), R"(Tuple([Array(UserDefined("P"), Some(3))]))");
}

}  // namespace
}  // namespace quintavo::dsl
