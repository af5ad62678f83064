// CFileFind: walks the entries that match a search pattern, on the file
// system the registry picks for the pattern. Belongs to one thread.
//
//   CFileFind find;
//   for (bool more = find.findFirst("/var/log/app/*.log"); more; more = find.findNext())
//       use(find.filePath(), find.length());
#pragma once

#include <cstdint>

namespace Vornex {
namespace Infra {

class CFileFind {
public:
    CFileFind();
    // Closes a running search.
    virtual ~CFileFind();
    CFileFind(const CFileFind&) = delete;
    CFileFind& operator=(const CFileFind&) = delete;

    // Closes a running search and starts one; true when a first entry was found.
    virtual bool findFirst(const char* pattern);
    // False at the end.
    virtual bool findNext();
    virtual void close();
    // Of the current entry.
    virtual int64_t length() const;
    virtual const char* fileName() const;
    // The pattern's directory part (up to its last '/' or '\') and the name.
    virtual const char* filePath() const;
    virtual bool isReadOnly() const;
    virtual bool isDirectory() const;
    virtual bool isHidden() const;
    virtual bool isNormal() const;

    struct Internal;

private:
    Internal* m_internal;
};

}  // namespace Infra
}  // namespace Vornex
