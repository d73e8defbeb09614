/*
 * Pins the rules of the path functions: how a path text is taken apart, made absolute, canonical
 * or relative, compared with a parent folder and turned into a file URL. The splitting functions
 * look at the text alone, while the canonical, relative and direct-child tests build real folders
 * and links in a TempDir. These pass the temporary root through canonicalPath() first, so that a
 * link in its own path cannot change the expected text. Current folder, codec and network root
 * belong to the whole process, and the tests that change them put them back.
 */
#include "core/path_names.h"

#include "core/network_root.h"
#include "core/utf8_codec.h"
#include "support/test_support.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace filesystem;
using testing_support::TempDir;

namespace {

// A failed ASSERT_EQ leaves only this helper; the calling test is marked as failed but runs on.
void makeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path; }

// Runs with the current folder set to `folder` and puts the previous one back afterwards.
class CurrentFolder {
public:
    // The previous folder is stored by the initializer, before the body changes it. The body uses
    // EXPECT_EQ because the ASSERT macros return a value-less result and do not compile in a
    // constructor.
    explicit CurrentFolder(const std::string& folder) : previous_(currentPath()) {
        EXPECT_EQ(::chdir(folder.c_str()), 0);
    }
    ~CurrentFolder() { (void)::chdir(previous_.c_str()); }

private:
    std::string previous_;
};

TEST(PathNames, UrlAndRelativeTests) {
    // The prefix must be complete and in lower case, but nothing needs to follow it.
    EXPECT_TRUE(isHttpUrl("http://"));
    EXPECT_TRUE(isHttpUrl("https://host/x"));
    EXPECT_FALSE(isHttpUrl("HTTP://host"));
    EXPECT_FALSE(isHttpUrl("http:/host"));
    EXPECT_FALSE(isHttpUrl("http"));
    EXPECT_TRUE(isRelative(""));
    EXPECT_TRUE(isRelative("a/b"));
    // A leading backslash does not make a path absolute; a leading slash or a web address does.
    EXPECT_TRUE(isRelative("\\abs"));
    EXPECT_FALSE(isRelative("/a"));
    EXPECT_FALSE(isRelative("https://h/p"));
    EXPECT_TRUE(isAbsolute("https://h/p"));
}

TEST(PathNames, ComponentsOfPathTexts) {
    // The parent carries no closing slash and is empty even for "/name.txt". A closing slash
    // leaves the name empty, and backslashes count as separators and come back as slashes. Only
    // the last dot of the name starts the extension, so ".hidden" is all extension and the dot in
    // "a.b/c" is ignored.
    struct Case {
        std::string path, parent, name, stem, extension;
    } cases[] = {
        {"name", "", "name", "name", ""},
        {"/name.txt", "", "name.txt", "name", ".txt"},
        {"a/b/", "a/b", "", "", ""},
        {"d:\\x\\y.tif", "d:/x", "y.tif", "y", ".tif"},
        {"dir/.hidden", "dir", ".hidden", "", ".hidden"},
        {"a.b.c", "", "a.b.c", "a.b", ".c"},
        {"a.b/c", "a.b", "c", "c", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
        EXPECT_EQ(fileName(c.path), c.name) << c.path;
        EXPECT_EQ(stem(c.path), c.stem) << c.path;
        EXPECT_EQ(extension(c.path), c.extension) << c.path;
    }
    EXPECT_EQ(stemLower("/X/Photo.JPG"), "photo");
    EXPECT_EQ(extensionLower("/X/Photo.JPG"), ".jpg");
}

TEST(PathNames, ReplaceExtensionAndSplit) {
    EXPECT_EQ(replaceExtension("/p/ortho.tif", ".prj"), "/p/ortho.prj");
    EXPECT_EQ(replaceExtension("noext", ".wld3"), "noext.wld3");
    // The dot belongs to a folder, so the extension is appended. A backslash ends the folder part
    // just as well, yet it stays as written in the result.
    EXPECT_EQ(replaceExtension("a.b/c", ".x"), "a.b/c.x");
    EXPECT_EQ(replaceExtension("a.b\\c", ".x"), "a.b\\c.x");
    // Empty parts are dropped, and only the slash separates here: "a\\b" stays one part.
    EXPECT_EQ(splitPath("/a//b/"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitPath(""), std::vector<std::string>{});
    EXPECT_EQ(splitPath("a\\b"), std::vector<std::string>{"a\\b"});
}

TEST(PathNames, AbsoluteAndCanonicalForms) {
    TempDir dir;
    const std::string root = canonicalPath(dir.path());
    makeFolder(root + "/p");
    makeFolder(root + "/q");
    ASSERT_EQ(::symlink((root + "/q").c_str(), (root + "/p/link").c_str()), 0);

    EXPECT_EQ(absolutePath("/abs/x", "/base", true), "/abs/x");
    EXPECT_EQ(absolutePath("https://h/x", "/base", true), "https://h/x");
    // The last argument tells whether the base is a folder. With false the base's last part is
    // dropped first, so "x" lands beside doc.txt.
    EXPECT_EQ(absolutePath("x", root + "/p/doc.txt", false), root + "/p/x");
    EXPECT_EQ(absolutePath("..\\q", root + "/p", true), root + "/q");
    EXPECT_EQ(absolutePath("x", "/doc.txt", false), "/x");
    // The path exists, so the link is followed and the dot and closing slash disappear.
    EXPECT_EQ(canonicalPath(root + "/p/./link/"), root + "/q");
    // A path that does not exist comes back as it was, with its ".." still in place.
    EXPECT_EQ(canonicalPath(root + "/p/missing/../y"), root + "/p/missing/../y");
    EXPECT_EQ(canonicalPath("https://h/a/../b"), "https://h/a/../b");
    {
        CurrentFolder inside(root + "/p");
        EXPECT_EQ(currentPath(), root + "/p");
        EXPECT_EQ(canonicalPath("link"), root + "/q");
        // A missing relative name is still made absolute against the current folder.
        EXPECT_EQ(canonicalPath("missing"), root + "/p/missing");
        EXPECT_EQ(absolutePath("x", "", true), root + "/p/x");
    }
}

TEST(PathNames, RelativeWithoutCurrentFolderStillEnds) {
    TempDir dir;
    const std::string gone = dir.file("gone");
    makeFolder(gone);
    // Declared after dir, so its destructor leaves the removed folder before the temporary one is
    // cleaned up.
    CurrentFolder inside(gone);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    // A removed current folder has no path to report. Relative names then come back unchanged, as
    // there is nothing to put in front of them.
    EXPECT_EQ(currentPath(), "");
    EXPECT_EQ(canonicalPath("x"), "x");
    EXPECT_EQ(absolutePath("x", "", true), "x");
}

TEST(PathNames, RelativeForms) {
    TempDir dir;
    const std::string root = canonicalPath(dir.path());
    makeFolder(root + "/a");
    makeFolder(root + "/a/b");
    makeFolder(root + "/a/d");
    testing_support::writeFileBytes(root + "/a/b/c.tif", "");
    testing_support::writeFileBytes(root + "/a/d/file", "");
    // The base is a file, so the way starts in its folder a/d: one step up to a, then down to
    // b/c.tif.
    EXPECT_EQ(relativePath(root + "/a/b/c.tif", root + "/a/d/file", false), "../b/c.tif");
    // The same folder gives an empty text, not a dot.
    EXPECT_EQ(relativePath(root + "/a", root + "/a", true), "");
    EXPECT_EQ(relativePath(root + "/a", root + "/a/b", true), "..");
    EXPECT_EQ(relativePath("", root, true), "");
}

TEST(PathNames, DirectChildOnlyInsideTheParent) {
    TempDir dir;
    const std::string root = canonicalPath(dir.path());
    // Besides the child y and the grandchild z, the tree has yz, which shares its beginning with
    // y, a link inside x that leads out, and a second name for x.
    makeFolder(root + "/x");
    makeFolder(root + "/x/y");
    makeFolder(root + "/x/y/z");
    makeFolder(root + "/outside");
    makeFolder(root + "/x/yz");
    ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/x/escape").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/x").c_str(), (root + "/alias").c_str()), 0);

    // Existing paths are compared by what they resolve to, so the alias works on either side and
    // the link that leads out is refused. The spelling counts too: a dot part or a closing slash
    // makes the answer false even where the path resolves to a real child, while a doubled slash
    // is accepted.
    struct Case {
        std::string parent, path;
        bool child;
    } cases[] = {
        {"/x", "/x/y", true},  // neither exists: decided on the texts
        {"/x", "/x/y/z", false},
        {root + "/x", root + "/x/y", true},
        {root + "/x", root + "/x//y", true},
        {root + "/x", root + "\\x\\y", true},  // backslashes read as separators
        {root + "/x", root + "/x/y/z", false},
        {root + "/x/y", root + "/x/yz", false},
        {root + "/x", root + "/x/y/..", false},
        {root + "/x", root + "/x/..", false},
        {root + "/x", root + "/x/.", false},
        {root + "/x", root + "/x/./y", false},
        {root + "/x", root + "/x/escape", false},
        {root + "/x", root + "/alias/y", true},
        {root + "/alias", root + "/x/y", true},
        {root + "/x", root + "/x", false},
        {root + "/x", root + "/x/y/", false},
        {"", root + "/x/y", false},
        {root + "/x", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isDirectChild(c.parent, c.path), c.child) << c.parent << " " << c.path;
}

TEST(PathNames, FileUrls) {
    EXPECT_EQ(toFileUrl("my file.tif"), "file:my%20file.tif");
    EXPECT_EQ(toFileUrl("/tmp/a"), "file:///tmp/a");
    EXPECT_EQ(toFileUrl("\\\\srv\\share\\x y"), "file:////srv/share/x%20y");
    // Each byte of the two-byte UTF-8 letter is escaped on its own; the tilde, hyphen, underscore,
    // dot and slash stay.
    EXPECT_EQ(toFileUrl("/p/\xC3\xA9~-_.x"), "file:///p/%C3%A9~-_.x");
    EXPECT_EQ(toFileUrl(""), "file:");
}

// A codec that cleans paths on its own, as the application's does.
class PathCodec : public utf8::Codec {
public:
    std::string toLower(const std::string& t) const override { return t; }
    std::string toUpper(const std::string& t) const override { return t; }
    std::string toLocal(const std::string& t) const override { return t; }
    std::string fromLocal(const char* t) const override { return t; }
    // Returns its arguments as text, so that a result shows that the codec was asked and with
    // what. The tests expect kind 1 for a base that is a folder and 0 for a file.
    std::string absolutePath(const std::string& path, const std::string& base, int kind) const override {
        return "codec-abs(" + path + "," + base + "," + std::to_string(kind) + ")";
    }
    std::string relativePath(const std::string& path, const std::string& base, int kind) const override {
        return "codec-rel(" + path + "," + base + "," + std::to_string(kind) + ")";
    }
};

TEST(PathNames, InstalledCodecResolvesPathsExceptUrls) {
    PathCodec codec;
    // The codec is a local object and setCodec() takes its address, so the previous one must be
    // back in place before the test returns.
    utf8::Codec* previous = utf8::setCodec(&codec);
    EXPECT_EQ(absolutePath("x", "/b/f", false), "codec-abs(x,/b/f,0)");
    EXPECT_EQ(absolutePath("x", "/b", true), "codec-abs(x,/b,1)");
    // A web address as base bypasses the codec and is joined with a slash.
    EXPECT_EQ(absolutePath("x", "https://h/b", true), "https://h/b/x");
    EXPECT_EQ(relativePath("/b/x", "/b", true), "codec-rel(/b/x,/b,1)");
    utf8::setCodec(previous);
}

TEST(PathNames, NetworkRootIsProcessWide) {
    EXPECT_EQ(networkRootPath(), "");
    setNetworkRootPath("/mnt/storage");
    EXPECT_EQ(networkRootPath(), "/mnt/storage");
    // Leaves the root empty again, as the first check of this test and other tests expect it.
    setNetworkRootPath("");
    EXPECT_EQ(networkRootPath(), "");
}

}  // namespace
