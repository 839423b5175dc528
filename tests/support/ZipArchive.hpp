/*
 * makeZip writes the entries in the order given, a header and then any file bytes for each, while
 * libarchive passes its output to appendTo, which grows the string makeZip returns.
 */
#pragma once
// Zip archives made in memory with libarchive's writer: files, directories
// and symbolic links under any names, escaping ones included.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

struct ZipEntry {
    enum Kind { File, Directory, Link };
    std::string name;
    std::string content;  // a link's target
    // Last and defaulted, so {"a.txt", "hi"} makes a regular file.
    Kind kind = File;
};

namespace detail {
// Answers the full size, since libarchive takes a smaller count as a partial write.
inline la_ssize_t appendTo(archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}
}  // namespace detail

inline std::string makeZip(const std::vector<ZipEntry>& entries) {
    std::string out;
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    // Without this the last block is padded with zeros to the full block size.
    archive_write_set_bytes_in_last_block(zip, 1);
    EXPECT_EQ(archive_write_open(zip, &out, nullptr, detail::appendTo, nullptr), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (e.kind == ZipEntry::File) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        } else if (e.kind == ZipEntry::Directory) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, e.content.c_str());
        }
        // EXPECT rather than ASSERT, which cannot return from a function with a result; the loop
        // goes on after a failure.
        EXPECT_EQ(archive_write_header(zip, entry), ARCHIVE_OK) << e.name;
        // A link's target already went out with its entry, so content is data for files only.
        if (e.kind == ZipEntry::File && !e.content.empty()) {
            EXPECT_EQ(archive_write_data(zip, e.content.data(), e.content.size()),
                      static_cast<la_ssize_t>(e.content.size()));
        }
        archive_entry_free(entry);
    }
    // Closing writes the central directory and flushes into out, so it must precede the return.
    archive_write_close(zip);
    archive_write_free(zip);
    return out;
}

}  // namespace testsupport
