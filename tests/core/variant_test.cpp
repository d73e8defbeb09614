/*
 * Checks how a Variant stores, tags, compares and copies its values, apart from conversions
 * between kinds. A value is described by its tag, element count and bytes; small scalars and
 * arrays sit inside the object, while longer arrays and texts do not. Custom types receive their
 * tags at run time on first use, so the tests on them depend on which type is asked for first. An
 * instance counter shows whether custom payloads are created and destroyed in pairs.
 */
#include "core/variant.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Copies by length instead of stopping at a zero, so the terminators inside texts and lists can be
// compared. Both calls pass values with stored bytes, since data() is null for empty lists.
std::string bytesOf(const Variant& v) {
    return std::string(static_cast<const char*>(v.data()), v.byteSize());
}

struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const Box&) const = default;
};

// The fixed underlying type makes the payload 4 bytes. First is 0, which is also what a
// value-initialised Mode holds.
enum class Mode : int32_t { First, Second, Third };

// Counts live instances so that leaks and double frees of custom payloads show.
struct Counted {
    // A plain counter without locking, so it suits single-threaded tests only. The test that uses
    // it sets it to 0 first.
    static inline int alive = 0;
    int value = 0;
    Counted() { ++alive; }
    explicit Counted(int v) : value(v) { ++alive; }
    // Declaring the copy constructor suppresses the implicit move constructor, so a move counts as
    // a copy too. Assignment creates no instance and rightly leaves the count alone.
    Counted(const Counted& o) : value(o.value) { ++alive; }
    ~Counted() { --alive; }
    bool operator==(const Counted& o) const { return value == o.value; }
};

TEST(Variant, DefaultIsInvalid) {
    Variant v;
    EXPECT_EQ(v.type(), Variant::Invalid);
    EXPECT_EQ(v.count(), 0u);
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_FALSE(v.isValid());
    EXPECT_EQ(v, Variant());
}

TEST(Variant, StorageOfScalarsArraysAndTexts) {
    Variant d(2.5);
    EXPECT_EQ(d.type(), Variant::Double);
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.byteSize(), 8u);
    EXPECT_TRUE(d.isInline());

    // Two floats fill exactly 8 bytes and stay inline; the three below need 12 and do not.
    const float two[] = {1.f, 2.f};
    Variant f2(two, 2);
    EXPECT_EQ(f2.type(), Variant::FloatArray);
    EXPECT_EQ(f2.count(), 2u);
    EXPECT_EQ(f2.byteSize(), 8u);
    EXPECT_TRUE(f2.isInline());

    Variant f3(std::vector<float>{1.f, 2.f, 3.f});
    EXPECT_EQ(f3.byteSize(), 12u);
    EXPECT_FALSE(f3.isInline());
    EXPECT_EQ(f3.toVector<float>(), (std::vector<float>{1.f, 2.f, 3.f}));

    // Even a one-byte text is not stored inline, so size alone does not decide where a value
    // lives.
    Variant empty("");
    EXPECT_EQ(empty.type(), Variant::String);
    EXPECT_EQ(empty.count(), 1u);
    EXPECT_EQ(empty.byteSize(), 1u);
    EXPECT_FALSE(empty.isInline());
    EXPECT_EQ(bytesOf(empty), std::string(1, '\0'));

    // Each text is followed by its own zero: 2 bytes for "a" and 3 for "bc" make 5.
    Variant list(std::vector<std::string>{"a", "bc"});
    EXPECT_EQ(list.type(), Variant::StringList);
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(list.byteSize(), 5u);
    EXPECT_EQ(bytesOf(list), std::string("a\0bc\0", 5));

    // An empty list keeps its tag but has no elements and no storage, unlike the empty text, which
    // counts as one.
    Variant noList(std::vector<std::string>{});
    EXPECT_EQ(noList.type(), Variant::StringList);
    EXPECT_EQ(noList.count(), 0u);
    EXPECT_EQ(noList.data(), nullptr);

    // One element in a vector still gets the array tag, not the scalar one.
    Variant chars(std::vector<char>{'x'});
    EXPECT_EQ(chars.type(), Variant::CharArray);
}

TEST(Variant, TagsOfTheBuiltInKinds) {
    EXPECT_EQ(Variant::typeTag<bool>(), 1u);
    EXPECT_EQ(Variant::typeTag<char>(), 2u);
    EXPECT_EQ(Variant::typeTag<int8_t>(), 3u);
    EXPECT_EQ(Variant::typeTag<uint8_t>(), 4u);
    // int64_t and long long have separate tags although both are 64 bits wide. These checks can
    // hold together only where int64_t is a different type, such as long.
    EXPECT_EQ(Variant::typeTag<int64_t>(), 9u);
    EXPECT_EQ(Variant::typeTag<uint64_t>(), 10u);
    EXPECT_EQ(Variant::typeTag<long long>(), 11u);
    EXPECT_EQ(Variant::typeTag<unsigned long long>(), 12u);
    EXPECT_EQ(Variant::typeTag<half>(), 13u);
    EXPECT_EQ(Variant::typeTag<std::string>(), 16u);
    // An array tag is the element's tag plus 16: char 2 gives 18, and std::string 16 gives 32.
    EXPECT_EQ(Variant::typeTag<std::vector<char>>(), 18u);
    EXPECT_EQ(Variant::typeTag<std::vector<double>>(), 31u);
    EXPECT_EQ(Variant::typeTag<std::vector<std::string>>(), 32u);
    EXPECT_EQ(Variant::fromValue(int64_t(5)).type(), Variant::Int64);
    EXPECT_EQ(Variant::fromValue(std::vector<int16_t>{1, 2}).type(), Variant::Int16Array);
    EXPECT_EQ(Variant::fromInt(3).type(), Variant::Int32);
    EXPECT_EQ(Variant::fromDouble(3).type(), Variant::Double);
}

TEST(Variant, EmptyArraysCompareByTag) {
    const int32_t* none = nullptr;
    // A null pointer is accepted with a count of 0, and the result equals the one built from an
    // empty vector.
    Variant a(none, 0), b(std::vector<int32_t>{});
    EXPECT_EQ(a.type(), Variant::Int32Array);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(a.byteSize(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Variant(std::vector<uint32_t>{}));
}

TEST(Variant, Reset) {
    Variant v(3.0);
    // A StringList cannot be sized by count alone, as its texts differ in length, so the value
    // becomes invalid. A tag from the custom range ends the same way below.
    v.reset(Variant::StringList, 2);
    EXPECT_FALSE(v.isValid());
    v.reset(Variant::Type(70000), 1);
    EXPECT_FALSE(v.isValid());

    // For a String the count is in bytes and includes the terminator: "ab" needs 3.
    v.reset(Variant::String, 3);
    EXPECT_EQ(v.byteSize(), 3u);
    EXPECT_FALSE(v.isInline());
    std::memcpy(v.data(), "ab", 3);
    EXPECT_EQ(v.toString(), "ab");

    v.reset(Variant::Int32, 2);
    EXPECT_EQ(v.byteSize(), 8u);
    EXPECT_TRUE(v.isInline());

    Variant sized(Variant::DoubleArray, 3);
    EXPECT_EQ(sized.byteSize(), 24u);
    EXPECT_NE(sized.data(), nullptr);
}

TEST(Variant, ComparisonIsByTagCountAndBytes) {
    EXPECT_NE(Variant(int32_t(5)), Variant(uint32_t(5)));
    // Equality looks at bytes, not numbers. The two zeros differ in the sign bit and are unequal,
    // while the same NaN equals itself below.
    EXPECT_NE(Variant(0.0), Variant(-0.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(Variant(nan), Variant(nan));
    EXPECT_EQ(Variant("abc"), Variant(std::string("abc")));
    EXPECT_NE(Variant("abc"), Variant("abd"));
    EXPECT_NE(Variant(std::vector<double>{1, 2}), Variant(std::vector<double>{1, 2, 3}));
    EXPECT_EQ(Variant(std::vector<double>{1, 2, 3}), Variant(std::vector<double>{1, 2, 3}));
}

TEST(Variant, CopiesAreDeepAndSelfAssignmentKeepsTheValue) {
    Variant a(std::vector<double>{1, 2, 3});
    Variant b(a);
    EXPECT_NE(a.data(), b.data());
    // Writing through one copy must not reach the other, which is why the storage addresses have
    // to differ.
    static_cast<double*>(b.data())[0] = 9;
    EXPECT_EQ(a.toDoubleArray()[0], 1);

    Variant& alias = a;
    // An assignment that released its old storage before copying would read freed memory here.
    a = alias;
    EXPECT_EQ(a.toDoubleArray(), (std::vector<double>{1, 2, 3}));

    Variant moved(std::move(a));  // moving copies: the source keeps its value
    EXPECT_EQ(a, moved);

    Variant text("hello");
    // The text's separate storage gives way to an inline integer, so tag and storage have to
    // change together.
    text = Variant(7);
    EXPECT_EQ(text.type(), Variant::Int32);
    EXPECT_EQ(text.toInt32(), 7);
}

TEST(Variant, CustomPayloads) {
    // The order of these two lines matters: the next tag goes to the next new type. If an earlier
    // test used Mode first, or another type came in between, the check for boxTag + 1 would fail.
    const uint32_t boxTag = Variant::typeTag<Box>();
    const uint32_t modeTag = Variant::typeTag<Mode>();
    // Tags are handed out in order of first use, from 65536 on.
    EXPECT_GE(boxTag, 65536u);
    EXPECT_EQ(modeTag, boxTag + 1);
    EXPECT_EQ(Variant::typeTag<Box>(), boxTag);

    Variant box = Variant::fromValue(Box{1, 2, 3, 4});
    EXPECT_EQ(box.type(), boxTag);
    EXPECT_EQ(box.count(), 1u);
    EXPECT_EQ(box.byteSize(), sizeof(Box));
    EXPECT_TRUE(box.isCustom());
    EXPECT_EQ(box.value<Box>(), (Box{1, 2, 3, 4}));
    // data() points at the stored object itself, so its fields can be read in place.
    EXPECT_EQ(static_cast<const Box*>(box.data())->x1, 3);

    Variant mode = Variant::fromValue(Mode::Third);
    EXPECT_EQ(mode.byteSize(), 4u);
    EXPECT_EQ(mode.value<Mode>(), Mode::Third);
    // Another tag, or no payload: the default value.
    EXPECT_EQ(box.value<Mode>(), Mode::First);
    // The integer 2 has the same value as Mode::Third, yet the tag decides, and the default First
    // comes back.
    EXPECT_EQ(Variant(2).value<Mode>(), Mode::First);
    EXPECT_EQ(Variant().value<Box>(), Box{});

    EXPECT_EQ(box, Variant::fromValue(Box{1, 2, 3, 4}));
    EXPECT_NE(box, Variant::fromValue(Box{1, 2, 3, 5}));
    EXPECT_NE(box, mode);

    {
        Counted::alive = 0;
        // Temporaries made on the way die at the end of the statement, so one counted instance
        // remains, the one inside the Variant.
        auto first = std::make_unique<Variant>(Variant::fromValue(Counted(4)));
        Variant second(*first);
        EXPECT_EQ(Counted::alive, 2);
        EXPECT_EQ(*first, second);
        // Destroying one Variant must end its own payload only; the copy still has to read 4
        // afterwards.
        first.reset();
        EXPECT_EQ(Counted::alive, 1);
        EXPECT_EQ(second.value<Counted>().value, 4);
        // Replacing the custom payload with a number has to run its destructor, which brings the
        // count to 0.
        second = Variant(1.0);
        EXPECT_EQ(Counted::alive, 0);
    }
}

TEST(Variant, CustomTagsAreDistinctUnderConcurrentFirstUse) {
    // Types first used here: each thread asks for all of them at once.
    struct T0 { bool operator==(const T0&) const = default; };
    struct T1 { bool operator==(const T1&) const = default; };
    struct T2 { bool operator==(const T2&) const = default; };
    struct T3 { bool operator==(const T3&) const = default; };
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and no lock is needed.
    std::vector<std::vector<uint32_t>> seen(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&seen, t] {
            seen[t] = {Variant::typeTag<T0>(), Variant::typeTag<T1>(), Variant::typeTag<T2>(), Variant::typeTag<T3>()};
        });
    // Joining makes the threads' results visible here, so nothing may read them earlier.
    for (auto& thread : threads)
        thread.join();
    for (int t = 1; t < 8; ++t)
        EXPECT_EQ(seen[t], seen[0]);
    // Equal lists alone would also pass if all types shared one tag; the set shows that the four
    // differ.
    EXPECT_EQ(std::set<uint32_t>(seen[0].begin(), seen[0].end()).size(), 4u);
}

TEST(Variant, PixelArrayTags) {
    // The results are the array tags of the matching element types, such as 19 for int8_t, whose
    // scalar tag is 3.
    EXPECT_EQ(Variant::arrayTypeOf(DT_INT8), 19u);
    EXPECT_EQ(Variant::arrayTypeOf(DT_UINT8), 20u);
    EXPECT_EQ(Variant::arrayTypeOf(DT_FLOAT16), 29u);
    EXPECT_EQ(Variant::arrayTypeOf(DT_INT32), 23u);
    EXPECT_EQ(Variant::arrayTypeOf(DT_FLOAT32), 30u);
    EXPECT_EQ(Variant::arrayTypeOf(DT_INT64), 25u);
    EXPECT_EQ(Variant::arrayTypeOf(DT_FLOAT64), 31u);
    // An undefined pixel type and a number without a mapping both give 0.
    EXPECT_EQ(Variant::arrayTypeOf(DT_UNDEFINED), 0u);
    EXPECT_EQ(Variant::arrayTypeOf(DataType(12)), 0u);
}

}  // namespace
