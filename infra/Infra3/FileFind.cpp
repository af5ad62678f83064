/*
 * Wraps the key-based searches of IFileSystem in an object that owns one search at a time.
 * findFirst picks the file system from the pattern and keeps it beside the key, so findNext and
 * close reach the one that issued it. The getters read a single entry, which the next match
 * overwrites.
 */
#include "Infra3/FileFind.h"

#include "Infra3/File.h"

#include <cstring>
#include <string>

namespace Vornex {
namespace Infra {

struct CFileFind::Internal {
    // Negative while no search is open; findNext and close then do nothing.
    int key = -1;
    FileEntry entry{};
    IFileSystem* fileSystem = nullptr;
    std::string directory;
    mutable std::string path;  // filePath's text
};

CFileFind::CFileFind() : m_internal(new Internal) {}

CFileFind::~CFileFind() {
    close();
    delete m_internal;
}

bool CFileFind::findFirst(const char* pattern) {
    close();
    if (pattern == nullptr) return false;
    m_internal->directory.assign(pattern, directoryPartLength(pattern));
    m_internal->fileSystem = getFileSystem(pattern);
    m_internal->key = m_internal->fileSystem->findfirst(pattern, &m_internal->entry);
    return m_internal->key >= 0;
}

bool CFileFind::findNext() {
    if (m_internal->key < 0) return false;
    return m_internal->fileSystem->findnext(m_internal->key, &m_internal->entry) == 0;
}

void CFileFind::close() {
    if (m_internal->key < 0) return;
    m_internal->fileSystem->findclose(m_internal->key);
    m_internal->key = -1;
}

int64_t CFileFind::length() const { return m_internal->entry.size; }

const char* CFileFind::fileName() const { return m_internal->entry.name; }

const char* CFileFind::filePath() const {
    // The entry holds a bare name, so the directory is put back: "/var/log/" and "a.log" give
    // "/var/log/a.log". The returned pointer is good until the next call or the object's end.
    m_internal->path = m_internal->directory + m_internal->entry.name;
    return m_internal->path.c_str();
}

bool CFileFind::isReadOnly() const { return (m_internal->entry.attributes & fileAttributeReadOnly) != 0; }
bool CFileFind::isDirectory() const { return (m_internal->entry.attributes & fileAttributeDirectory) != 0; }
bool CFileFind::isHidden() const { return (m_internal->entry.attributes & fileAttributeHidden) != 0; }
bool CFileFind::isNormal() const { return m_internal->entry.attributes == fileAttributeNormal; }

}  // namespace Infra
}  // namespace Vornex
