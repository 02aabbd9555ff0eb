// DeletingFind.cpp
#include "DeletingFind.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {
namespace {

// One test or action of the expression: kind picks which, type holds the file-type letter for TYPE
// only, and negated flips the term's result before evaluate looks at it.
struct Term {
    enum Kind { TYPE, DELETE, PRINT } kind;
    bool negated = false;
    char type = 0;
};

struct Search {
    std::vector<std::string> paths;
    std::vector<Term> terms;
    long min_depth = 0;
    long max_depth = -1;  // none
    // Starts at 0; complain sets it to 1 on any failed path, and run_deleting_find returns it as
    // the exit status.
    int status = 0;
};

// Accepts only 1 to 9 decimal digits, so atol can't overflow a long; "", "-1" or "2x" fail, and
// the caller then returns none.
bool parse_depth(const std::string& text, long& out) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = atol(text.c_str());
    return true;
}

// The letters match those the parser accepts ("fdlbcps"); st comes from lstat, so 'l' can match
// and a link is never taken for its target.
bool has_type(const struct stat& st, char type) {
    switch (type) {
        case 'f': return S_ISREG(st.st_mode);
        case 'd': return S_ISDIR(st.st_mode);
        case 'l': return S_ISLNK(st.st_mode);
        case 'b': return S_ISBLK(st.st_mode);
        case 'c': return S_ISCHR(st.st_mode);
        case 'p': return S_ISFIFO(st.st_mode);
        case 's': return S_ISSOCK(st.st_mode);
    }
    return false;
}

void complain(Search& search, const std::string& path) {
    fprintf(stderr, "find: %s: %s\n", path.c_str(), strerror(errno));
    search.status = 1;
}

// Terms are joined by "and" and stop at the first false one: with "-type f -delete -print", a
// folder fails TYPE and is neither deleted nor printed, and a failed delete also skips the -print
// after it.
void evaluate(Search& search, const std::string& path, const struct stat& st) {
    for (const Term& term : search.terms) {
        bool result = true;
        switch (term.kind) {
            case Term::TYPE:
                result = has_type(st, term.type);
                break;
            case Term::DELETE:
                if ((S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) {
                    complain(search, path);
                    result = false;
                }
                break;
            case Term::PRINT:
                printf("%s\n", path.c_str());
                break;
        }
        if (term.negated) result = !result;
        if (!result) return;
    }
}

// Children are walked before the path itself is evaluated, so a folder is already emptied when
// -delete calls rmdir on it. Names are read whole and the folder closed before recursing, so
// deletions don't disturb readdir and no descriptor stays open per level.
void walk(Search& search, const std::string& path, long depth) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        complain(search, path);
        return;
    }
    // With -maxdepth 1 on "a", "a" (depth 0) is entered, but its subfolders (depth 1) are not.
    if (S_ISDIR(st.st_mode) && (search.max_depth < 0 || depth < search.max_depth)) {
        DIR* folder = opendir(path.c_str());
        if (!folder) {
            complain(search, path);
        } else {
            std::vector<std::string> names;
            while (struct dirent* entry = readdir(folder)) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
            }
            closedir(folder);
            std::string prefix = path.back() == '/' ? path : path + "/";
            for (const auto& name : names) walk(search, prefix + name, depth + 1);
        }
    }
    // With -mindepth 1, a start path itself is never tested or deleted, only what lies below it.
    if (depth >= search.min_depth) evaluate(search, path, st);
}

}  // namespace

// Leading words are paths until one starts with '-' or is "!", "(" or empty.
std::optional<int> run_deleting_find(const std::vector<std::string>& arguments) {
    Search search;
    size_t i = 0;
    while (i < arguments.size() && !arguments[i].empty() && arguments[i][0] != '-' && arguments[i] != "!" && arguments[i] != "(")
        search.paths.push_back(arguments[i++]);
    bool negate = false, deletes = false;
    for (; i < arguments.size(); i++) {
        const std::string& word = arguments[i];
        // Toggled, so "! !" cancels out.
        if (word == "!" || word == "-not") {
            negate = !negate;
            continue;
        }
        if ((word == "-mindepth" || word == "-maxdepth") && !negate && i + 1 < arguments.size()) {
            if (!parse_depth(arguments[++i], word == "-mindepth" ? search.min_depth : search.max_depth)) return std::nullopt;
            continue;
        }
        if (word == "-depth" && !negate) continue;  // implied by -delete
        Term term{Term::PRINT};
        if (word == "-type" && i + 1 < arguments.size() && arguments[i + 1].size() == 1 &&
            strchr("fdlbcps", arguments[i + 1][0])) {
            term.kind = Term::TYPE;
            term.type = arguments[++i][0];
        } else if (word == "-delete") {
            term.kind = Term::DELETE;
            deletes = true;
        } else if (word == "-print") {
            term.kind = Term::PRINT;
        } else {
            return std::nullopt;  // something this find doesn't know
        }
        term.negated = negate;
        negate = false;
        search.terms.push_back(term);
    }
    // Without -delete, or with a "!" left dangling at the end, none is returned and the caller
    // falls back to BusyBox.
    if (!deletes || negate) return std::nullopt;
    if (search.paths.empty()) search.paths.push_back(".");
    for (const auto& path : search.paths) walk(search, path, 0);
    fflush(stdout);
    return search.status;
}

}  // namespace Torka::Containers
