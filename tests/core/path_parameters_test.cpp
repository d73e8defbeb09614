/*
 * Checks how project paths go into a parameter map and come back, as single values, lists and
 * groups. With portable paths on, a path below the network root is stored relative to it and
 * joined to the root again on reading, and a relative path that climbs out of the root is refused
 * with invalid_parameter. A value equal to its default is left out unless includeDefaults is set,
 * so writer and reader have to agree on the default. The root belongs to the whole process, and
 * RootGuard sets it for the length of one test.
 */
#include "core/path_parameters.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/network_root.h"
#include "core/path_names.h"
#include "support/test_support.h"

namespace {

struct RootGuard {
    // Initialized before the constructor body runs, so it holds the root from before the change.
    std::string previous = networkRootPath();
    explicit RootGuard(const std::string& root) { setNetworkRootPath(root); }
    ~RootGuard() { setNetworkRootPath(previous); }
};

ParamCodecOptions flags(bool portablePaths, bool includeDefaults = false) {
    ParamCodecOptions f;
    f.portablePaths = portablePaths;
    f.includeDefaults = includeDefaults;
    return f;
}

TEST(PathParameters, Relocatable) {
    EXPECT_FALSE(isRelocatablePath(""));
    EXPECT_TRUE(isRelocatablePath("a/b.tif"));
    EXPECT_TRUE(isRelocatablePath("/a/b.tif"));
    // A leading placeholder only blocks relocation when it is one of the project or image folder
    // names checked below. These are matched in lower case, so "{ProjectFolder}" counts as
    // ordinary text.
    EXPECT_TRUE(isRelocatablePath("{chunklabel}/out.tif"));
    EXPECT_FALSE(isRelocatablePath("{projectfolder}/ortho.tif"));
    EXPECT_FALSE(isRelocatablePath("{projectpath}"));
    EXPECT_FALSE(isRelocatablePath("{imagefolder}/x"));
    EXPECT_TRUE(isRelocatablePath("{ProjectFolder}/x"));
}

TEST(PathParameters, RelocationAgainstTheStorageRoot) {
    RootGuard root("/mnt/share");
    ParamMap map;
    // The root and its slash are cut off here, and reading puts them back in front.
    writeProjectPath(map, "path", "/mnt/share/projects/a.tif", "", flags(true));
    EXPECT_EQ(map.at("path").toString(), "projects/a.tif");
    std::string path;
    readProjectPath(map, "path", path, flags(true));
    EXPECT_EQ(path, "/mnt/share/projects/a.tif");

    // A path that starts with the project folder, or an empty one, must not get the root put in
    // front. The empty path is still written, because it differs from the default.
    for (const std::string exempt : {"{projectfolder}/ortho.tif", ""}) {
        ParamMap m;
        writeProjectPath(m, "p", exempt, "default", flags(true));
        EXPECT_EQ(m.at("p").toString(), exempt);
        std::string back = "previous";
        readProjectPath(m, "p", back, flags(true));
        EXPECT_EQ(back, exempt);
    }

    // Without portable paths nothing moves.
    ParamMap plain;
    writeProjectPath(plain, "p", "/mnt/share/x.tif", "", flags(false));
    EXPECT_EQ(plain.at("p").toString(), "/mnt/share/x.tif");
    plain["q"] = Variant("rel/x.tif");
    std::string q;
    readProjectPath(plain, "q", q, flags(false));
    EXPECT_EQ(q, "rel/x.tif");

    // An absolute path sent by a peer stays as it is.
    plain["abs"] = Variant("/data/elsewhere.tif");
    std::string abs;
    readProjectPath(plain, "abs", abs, flags(true));
    EXPECT_EQ(abs, "/data/elsewhere.tif");
}

TEST(PathParameters, RelativePathsFromTheNetworkStayInsideTheRoot) {
    testing_support::TempDir dir;
    // The canonical form is needed because the results below are compared as text, and the
    // temporary folder may itself lie behind a link.
    const std::string rootPath = filesystem::canonicalPath(dir.path());
    RootGuard root(rootPath);
    // Dots are refused only where they lead above the root: "a/../../b" goes down one level and up
    // two. Backslashes are read as separators, so the last text climbs out in the same way.
    for (const char* hostile : {"../../etc/passwd", "a/../../b", "..", "a\\..\\..\\b"}) {
        ParamMap map;
        map["path"] = Variant(hostile);
        std::string path = "kept";
        EXPECT_THROW(readProjectPath(map, "path", path, flags(true)), invalid_parameter) << hostile;
        // One bad item makes the read of the whole list fail.
        map["list"] = Variant(std::vector<std::string>{"ok.tif", hostile});
        std::vector<std::string> list;
        EXPECT_THROW(readProjectPathList(map, "list", list, flags(true)), invalid_parameter) << hostile;
    }
    ParamMap map;
    // The folders and the file are created first, so that the path with dots names something real.
    // Its ".." stays below the root and is accepted.
    testing_support::runCommand("mkdir -p '" + rootPath + "/a' '" + rootPath + "/b' && touch '" + rootPath +
                                "/b/c.tif'");
    map["path"] = Variant("a/../b/./c.tif");
    std::string path;
    readProjectPath(map, "path", path, flags(true));
    EXPECT_EQ(path, rootPath + "/b/c.tif");

    // A path outside the root is written absolute, so that it never climbs out as a relative path.
    writeProjectPath(map, "out", "/var/outside/x.tif", "", flags(true));
    EXPECT_EQ(map.at("out").toString(), "/var/outside/x.tif");
    std::string out;
    readProjectPath(map, "out", out, flags(true));
    EXPECT_EQ(out, "/var/outside/x.tif");

    // The root itself survives the trip.
    writeProjectPath(map, "folder", rootPath, "", flags(true));
    std::string folder;
    readProjectPath(map, "folder", folder, flags(true));
    EXPECT_EQ(folder, rootPath);
}

TEST(PathParameters, DefaultsAbsentKeysAndOtherKinds) {
    ParamMap map;
    writeProjectPath(map, "p", "a.tif", "a.tif", flags(false));
    // The value equals the default, so no key is written; with includeDefaults the same call
    // writes it.
    EXPECT_EQ(map.count("p"), 0u);
    writeProjectPath(map, "p", "a.tif", "a.tif", flags(false, true));
    EXPECT_EQ(map.count("p"), 1u);
    // The comparison with the default is case-sensitive.
    writeProjectPath(map, "case", "A.tif", "a.tif", flags(false));
    EXPECT_EQ(map.at("case").toString(), "A.tif");

    std::string kept = "previous";
    readProjectPath(map, "absent", kept, flags(true));
    // An absent key leaves a single path untouched but empties a list, so only the single form
    // lets the caller preset a default.
    EXPECT_EQ(kept, "previous");
    std::vector<std::string> list{"stale"};
    readProjectPathList(map, "absent", list, flags(false));
    EXPECT_TRUE(list.empty());

    map["number"] = Variant(42);
    std::string number;
    readProjectPath(map, "number", number, flags(false));
    // A value of another type is read as its text.
    EXPECT_EQ(number, "42");

    writeProjectPathList(map, "l", {"x", "y"}, {"x", "y"}, flags(false));
    EXPECT_EQ(map.count("l"), 0u);
    writeProjectPathList(map, "l", {"x", "y"}, {"x"}, flags(false));
    EXPECT_EQ(map.at("l").type(), Variant::StringList);
    readProjectPathList(map, "l", list, flags(false));
    EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
}

TEST(PathParameters, Groups) {
    ParamMap map;
    // A single group needs only its paths; the sizes are written from two groups on.
    writeProjectPathGroups(map, "g", {{"a", "b", "c"}}, {}, flags(false));
    EXPECT_EQ(map.at("g.paths").toStringList(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(map.count("g.groups"), 0u);

    writeProjectPathGroups(map, "h", {{"a", "b"}, {"c"}}, {}, flags(false));
    EXPECT_EQ(map.at("h.paths").toStringList().size(), 3u);
    // The paths are stored in one flat list, and the sizes cut it up again: two for the first
    // group, one for the second.
    EXPECT_EQ(map.at("h.groups").toVector<int32_t>(), (std::vector<int32_t>{2, 1}));
    std::vector<std::vector<std::string>> groups;
    readProjectPathGroups(map, "h", groups, flags(false));
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
    readProjectPathGroups(map, "g", groups, flags(false));
    // Without sizes, the whole list is read as one group.
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
    readProjectPathGroups(map, "absent", groups, flags(false));
    EXPECT_TRUE(groups.empty());

    map["e.paths"] = Variant(std::vector<std::string>{});
    readProjectPathGroups(map, "e", groups, flags(false));
    // A present but empty list gives one empty group, unlike an absent key, which gives no group.
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{}}));

    writeProjectPathGroups(map, "d", {{"a"}}, {{"a"}}, flags(false));
    EXPECT_EQ(map.count("d.paths"), 0u);

    map["bad.paths"] = Variant(std::vector<std::string>{"a", "b"});
    // The sizes must add up to the number of paths, and 2 + 1 is more than the two given. The next
    // pair does add up to 2, but a negative size is refused as well.
    map["bad.groups"] = Variant(std::vector<int32_t>{2, 1});
    EXPECT_THROW(readProjectPathGroups(map, "bad", groups, flags(false)), invalid_parameter);
    map["bad.groups"] = Variant(std::vector<int32_t>{-1, 3});
    EXPECT_THROW(readProjectPathGroups(map, "bad", groups, flags(false)), invalid_parameter);
}

TEST(PathParameters, EnumNames) {
    // The null name ends the table, not the value beside it, so 0 and -1 can be real entries. Of
    // two entries with the same value the first is used.
    const EnumNameEntry table[] = {{0, "Low"}, {3, "High"}, {3, "Again"}, {-1, "Minus"}, {0, nullptr}};
    EXPECT_EQ(enumName(3, table), "High");
    // A value without an entry is written as its number, while a null table gives an empty text.
    EXPECT_EQ(enumName(7, table), "7");
    EXPECT_EQ(enumName(-1, table), "Minus");
    const EnumNameEntry small[] = {{1, "One"}, {0, nullptr}};
    EXPECT_EQ(enumName(-1, small), "-1");
    EXPECT_EQ(enumName(3, nullptr), "");
}

}  // namespace
