#!/usr/bin/env bash
# Fails when code compiled for Windows calls a narrow file function with a path that is not a
# fixed ASCII literal. On Windows every such call reads its bytes in the ANSI code page, and a
# std::filesystem::path made from a std::string (or read back with .string()) reads each byte
# as one character, so our UTF-8 paths with any non-ASCII letter name another file or none.
# The sound forms are the UTF-8 helpers of pkg/compat/compat.h (Utf8Path, Utf8String,
# OpenFile, OpenStream, StatPath, MakeDir, RenamePath, RemovePath, GetEnv), the wide calls of the
# OS layer and POCO's own file classes.
#
# The calls: the C runtime's and POSIX's path functions (fopen, open, stat, mkdir, rename, remove,
# unlink, access, ...), getenv, the Win32 "A" forms, std::filesystem functions and paths given a
# std::string or char text, a path read back with .string(), file streams opened with a text,
# LibRaw's open_file of a char path, TinyXML's LoadFile/SaveFile of a name and YAML::LoadFile.
#
#   check-narrow-calls.sh [--tests] [FOLDER...]
#
# FOLDERs (or files) are relative to the root; all by default. Test code (*_test.cpp,
# *_testing.h and the testing/, testdata/, fuzz/, fuzzing/ and pkg/testenv/ folders) is read
# only with --tests: a test names its own folders under the temporary folder, and the wine tests
# of the programs are what runs them from a folder with non-ASCII letters.
#
# What is compiled for Windows: the sources in the compile commands of the Windows trees
# ($HX_WIN_BUILD_DIR, default build-win/, and its 32-bit tree i686/), so the Linux-only files
# (*_posix.cpp, tests and programs a folder builds only on Linux) are out, the headers of this
# tree that those sources include (ninja's dependency records) and the headers beside them. Inside a file, the branches
# of #ifdef/#ifndef/#if [!]defined(_WIN32) (and __linux__, __unix__, __APPLE__) that a Windows
# compiler leaves out are skipped. Build the Windows tree first (scripts/build-windows.sh).
#
# The allow-list, scripts/narrow-calls.allow, names the rare justified calls: one line each,
#   <file>: <text of the flagged line, as printed, without the indent>  # <why it is sound>
# A line without its reason, or one that matches nothing any more, is itself a finding.
#
# Exit status: 0 when nothing is found, 1 with findings (each printed as file:line: what: code),
# 2 when there is no Windows tree to read.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WIN_BUILD="${HX_WIN_BUILD_DIR:-$ROOT/build-win}"
exec python3 - "$ROOT" "$WIN_BUILD" "$ROOT/scripts/narrow-calls.allow" "$@" <<'PY'
import json, os, re, subprocess, sys

root, win_build, allow_file = sys.argv[1:4]
args = sys.argv[4:]
with_tests = '--tests' in args
wanted = [os.path.normpath(a).rstrip('/') for a in args if a != '--tests']
TEST_CODE = re.compile(r'_test\.cpp$|_testing\.h$|(^|/)(testing|testdata|fuzz|fuzzing)/|^pkg/testenv/')


def say(msg):
    print('[check-narrow-calls] ' + msg, file=sys.stderr)


# --- What is compiled for Windows ---------------------------------------------------------------
trees = [t for t in (win_build, os.path.join(win_build, 'i686'))
         if os.path.isfile(os.path.join(t, 'compile_commands.json'))]
if not trees:
    say(f'no Windows tree in {win_build} (no compile_commands.json): run scripts/build-windows.sh')
    sys.exit(2)

build_dirs = [os.path.realpath(win_build)]


def ours(path):
    """The root-relative name of a source of this tree, or None (generated, library, system)."""
    p = os.path.realpath(path)
    if not p.startswith(os.path.realpath(root) + os.sep):
        return None
    if any(p.startswith(b + os.sep) for b in build_dirs):
        return None
    rel = os.path.relpath(p, root)
    if rel.split(os.sep)[0].startswith(('build', '.')):
        return None
    return rel


files = set()
for t in trees:
    with open(os.path.join(t, 'compile_commands.json')) as f:
        for e in json.load(f):
            src = e['file'] if os.path.isabs(e['file']) else os.path.join(e['directory'], e['file'])
            rel = ours(src)
            if rel:
                files.add(rel)
    # The headers the compiled sources include, from ninja's records of the last build.
    try:
        out = subprocess.run(['ninja', '-C', t, '-t', 'deps'], capture_output=True, text=True,
                             check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        out = ''
    for line in out.splitlines():
        if line.startswith(' ') and line.strip():
            dep = line.strip()
            rel = ours(dep if os.path.isabs(dep) else os.path.join(t, dep))
            if rel and rel.endswith(('.h', '.hpp', '.inc', '.ipp')):
                files.add(rel)


# The headers of the folders those sources are in, read whether or not a build has recorded
# them (a header only some Windows source includes is still code compiled for Windows).
for folder in {os.path.dirname(f) for f in list(files)}:
    for name in os.listdir(os.path.join(root, folder)):
        rel = os.path.join(folder, name)
        if name.endswith(('.h', '.hpp')) and not re.search(r'_(posix|inotify|linux)\.h$', name):
            files.add(rel)


def selected(rel):
    if not with_tests and TEST_CODE.search(rel):
        return False
    return not wanted or any(rel == w or rel.startswith(w + os.sep) for w in wanted)


files = sorted(f for f in files if selected(f))

# --- The Windows view of a file -------------------------------------------------------------------
# Conditions a Windows compiler decides: True (compiled), False (left out), None (not ours to say).
WIN_MACROS = {'_WIN32': True, 'WIN32': True, '_WIN64': None, '_MSC_VER': None, '__MINGW32__': True,
              '__linux__': False, '__linux': False, '__unix__': False, '__unix': False,
              '__APPLE__': False, '__GLIBC__': False}


def decide(cond):
    cond = re.sub(r'/\*.*?\*/|//.*', '', cond).strip()
    m = re.fullmatch(r'(!?)\s*defined\s*\(?\s*(\w+)\s*\)?', cond)
    if m and m.group(2) in WIN_MACROS and WIN_MACROS[m.group(2)] is not None:
        v = WIN_MACROS[m.group(2)]
        return (not v) if m.group(1) else v
    # a || b: compiled when any side is; a && b: left out when any side is.
    if '||' in cond and '&&' not in cond:
        parts = [decide(p) for p in cond.split('||')]
        if True in parts:
            return True
        if all(p is False for p in parts):
            return False
    if '&&' in cond and '||' not in cond:
        parts = [decide(p.strip().strip('()')) for p in cond.split('&&')]
        if False in parts:
            return False
    return None


def windows_lines(text):
    """(number, line) of the lines a Windows compiler reads, comments blanked."""
    # Comments out, strings kept, line numbers kept.
    text = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)
    stack = []  # per #if: [this branch compiled?, some earlier branch taken?, known?]
    for n, raw in enumerate(text.split('\n'), 1):
        line = re.sub(r'(?<!:)//.*', '', raw) if '"' not in raw else strip_line_comment(raw)
        d = re.match(r'\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)', line)
        if d:
            kind, rest = d.group(1), d.group(2).strip()
            if kind in ('if', 'ifdef', 'ifndef'):
                cond = {'if': rest, 'ifdef': f'defined({rest})', 'ifndef': f'!defined({rest})'}[kind]
                v = decide(cond)
                stack.append([v is not False, v is True, v is not None])
            elif kind == 'elif' and stack:
                top = stack[-1]
                if top[1]:
                    top[0] = False
                else:
                    v = decide(rest)
                    top[0] = v is not False
                    top[1] = v is True
            elif kind == 'else' and stack:
                top = stack[-1]
                top[0] = not top[1] if top[2] or top[1] else True
            elif kind == 'endif' and stack:
                stack.pop()
            continue
        if all(s[0] for s in stack):
            yield n, line


def strip_line_comment(line):
    out, i, q = [], 0, None
    while i < len(line):
        c = line[i]
        if q:
            out.append(c)
            if c == '\\' and i + 1 < len(line):
                out.append(line[i + 1])
                i += 1
            elif c == q:
                q = None
        elif c in '"\'':
            q = c
            out.append(c)
        elif line.startswith('//', i):
            break
        else:
            out.append(c)
        i += 1
    return ''.join(out)


# --- The calls ----------------------------------------------------------------------------------
ASCII_LITERAL = re.compile(r'\s*"(?:[\x20-\x21\x23-\x5b\x5d-\x7e]|\\[nrt\\"0])*"\s*')
# Text that makes the argument visibly a path of the wide form.
WIDE_ARG = re.compile(r'Utf8Path\s*\(|\bWide\s*\(|NativePath\s*\(|\.wstring\s*\(|\bL"|\bu8"|'
                      r'\.path\s*\(\s*\)|u8path\s*\(')


def first_arg(s, start):
    """The first argument of the call whose '(' is at s[start], or None when the call does not
    end on this line (the rest of the line is given)."""
    depth, q, i = 0, None, start
    while i < len(s):
        c = s[i]
        if q:
            if c == '\\':
                i += 1
            elif c == q:
                q = None
        elif c in '"\'':
            q = c
        elif c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth == 0:
                return s[start + 1:i]
        elif c == ',' and depth == 1:
            return s[start + 1:i]
        i += 1
    return s[start + 1:]


def args_of(s, start):
    """Every top-level argument of the call whose '(' is at s[start] (as far as the line goes)."""
    depth, q, i, cur, out = 0, None, start, [], []
    while i < len(s):
        c = s[i]
        if q:
            cur.append(c)
            if c == '\\' and i + 1 < len(s):
                cur.append(s[i + 1])
                i += 1
            elif c == q:
                q = None
        elif c in '"\'':
            q = c
            cur.append(c)
        elif c in '([{':
            depth += 1
            if depth > 1:
                cur.append(c)
        elif c in ')]}':
            depth -= 1
            if depth == 0:
                out.append(''.join(cur))
                return out
            cur.append(c)
        elif c == ',' and depth == 1:
            out.append(''.join(cur))
            cur = []
        else:
            cur.append(c)
        i += 1
    out.append(''.join(cur))
    return out


def fixed_ascii(arg):
    return arg is not None and ASCII_LITERAL.fullmatch(arg) is not None


# C runtime and POSIX calls that take a path as their first argument. Only unqualified, `::` and
# `std::` calls count: `fs::remove(p)` and `x.open(...)` are other functions.
C_PATH_CALLS = ('fopen', 'freopen', 'open', '_open', '_sopen', '_sopen_s', 'fopen_s', 'stat',
                '_stat', '_stat64', '_stati64', 'lstat', 'mkdir', '_mkdir', 'rmdir', '_rmdir',
                'rename', 'remove', 'unlink', '_unlink', 'access', '_access', 'chmod', '_chmod',
                'chdir', '_chdir', 'truncate', 'opendir', 'creat', 'utime', '_utime', 'realpath',
                '_fullpath', 'mkstemp', 'dlopen')
ENV_CALLS = ('getenv', '_getenv', 'secure_getenv', '_dupenv_s', 'getenv_s')
# Narrow Win32 calls that take or give a path (the "A" forms).
WIN32_A = ('CreateFileA', 'DeleteFileA', 'MoveFileA', 'MoveFileExA', 'CopyFileA', 'CopyFileExA',
           'CreateDirectoryA', 'RemoveDirectoryA', 'GetFileAttributesA', 'GetFileAttributesExA',
           'SetFileAttributesA', 'FindFirstFileA', 'FindFirstFileExA', 'LoadLibraryA',
           'LoadLibraryExA', 'GetModuleFileNameA', 'ShellExecuteA', 'ShellExecuteExA',
           'CreateProcessA', 'GetFullPathNameA', 'GetTempPathA', 'GetTempFileNameA',
           'GetEnvironmentVariableA', 'ExpandEnvironmentStringsA', 'SetCurrentDirectoryA',
           'GetCurrentDirectoryA', 'GetPrivateProfileStringA', 'WritePrivateProfileStringA',
           'ReplaceFileA', 'CreateHardLinkA', 'CreateSymbolicLinkA', 'GetLongPathNameA',
           'GetShortPathNameA', 'SHGetFolderPathA', 'GetSystemDirectoryA', 'GetWindowsDirectoryA')
# std::filesystem functions: an argument that is a std::string makes a narrow path.
FS_FUNCS = ('exists', 'create_directory', 'create_directories', 'remove', 'remove_all', 'rename',
            'file_size', 'is_directory', 'is_regular_file', 'is_symlink', 'last_write_time',
            'copy', 'copy_file', 'directory_iterator', 'recursive_directory_iterator', 'absolute',
            'canonical', 'weakly_canonical', 'status', 'symlink_status', 'resize_file',
            'permissions', 'equivalent', 'hard_link_count', 'read_symlink', 'create_symlink',
            'create_directory_symlink', 'create_hard_link', 'space', 'relative', 'proximate',
            'is_empty', 'current_path')
# The std::filesystem functions above that take two paths.
TWO_PATHS = ('rename', 'copy', 'copy_file', 'equivalent', 'create_symlink',
             'create_directory_symlink', 'create_hard_link', 'relative', 'proximate')
FS_NS = r'(?:std::filesystem|std::fs|fs|stdfs|filesystem)::'

re_c = re.compile(r'(?<![\w.>:])(?:::|std::)?\b(' + '|'.join(C_PATH_CALLS) + r')\s*\(')
re_env = re.compile(r'(?<![\w.>:])(?:::|std::)?\b(' + '|'.join(ENV_CALLS) + r')\s*\(')
re_a = re.compile(r'\b(' + '|'.join(WIN32_A) + r')\s*\(')
re_fs = re.compile(r'\b' + FS_NS + r'(' + '|'.join(FS_FUNCS) + r')\s*\(')
re_fspath = re.compile(r'\b' + FS_NS + r'path\s*(?:\w+\s*)?[({]')
re_fspath_assign = re.compile(r'\b' + FS_NS + r'path\s+\w+\s*=\s*([^;]*)')
re_string = re.compile(r'\.(string|generic_string)\s*\(\s*\)')
re_stream_decl = re.compile(r'\b(?:std::)?(?:basic_)?([io]?fstream)\b(?:<[^>]*>)?\s*(\w+)?\s*([({])')
re_stream_var = re.compile(r'\b(?:std::)?(?:basic_)?[io]?fstream\b(?:<[^>]*>)?\s+(\w+)\s*[;({]')
re_member_open = re.compile(r'\b(\w+)\s*(?:\.|->)\s*open\s*\(')
re_libraw = re.compile(r'\bopen_file\s*\(')
re_yaml = re.compile(r'\bYAML::LoadFile\s*\(')  # opens a std::ifstream of the name
re_tinyxml = re.compile(r'(?:\.|->)\s*(LoadFile|SaveFile)\s*\(')
re_file_var = re.compile(r'\b(?:std::)?FILE\s*\*\s*(\w+)')
re_path_var = re.compile(r'\b(?:' + FS_NS + r')?path\s*&?\s*(\w+)\s*[=;,)({]')
# Names bound to a path: `auto p = Utf8Path(...)`, `for (const auto& e : directory_iterator(...))`.
re_auto_path = re.compile(r'\bauto\s*&?\s*(\w+)\s*=\s*[^;]*(?:Utf8Path\s*\(|_path\s*\(\s*\)|\.path\s*\(\s*\))')
re_entry_var = re.compile(r'\bauto\s*&{0,2}\s*(\w+)\s*:\s*[^)]*directory_iterator')
re_dir_iter = re.compile(r'\b(?:recursive_)?directory_iterator\s+\w+\s*\(')


PARAMETER = re.compile(r'(?:const\s+)?[\w:<>]+\s*[&*]*\s+\w+(?:\s*=.*)?')


def wide_arg(arg, path_vars):
    if arg is None:
        return False
    a = arg.strip()
    if WIDE_ARG.search(a):
        return True
    ident = re.fullmatch(r'(?:std::move\s*\()?\s*(\w+)\s*\)?', a)
    return bool(ident and ident.group(1) in path_vars)


def findings_of(rel):
    with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
        text = f.read()
    lines = list(windows_lines(text))
    body = '\n'.join(l for _, l in lines)
    streams = set(re_stream_var.findall(body))
    file_vars = set(re_file_var.findall(body))
    path_vars = set(re_path_var.findall(body))
    path_vars |= set(re_auto_path.findall(body)) | set(re_entry_var.findall(body))
    for n, line in lines:
        code = line.strip()
        if not code or code.startswith('#'):
            continue
        hits = []
        for m in re_c.finditer(line):
            name = m.group(1)
            args = args_of(line, m.end() - 1)
            if name == 'remove' and len(args) > 1:
                continue  # std::remove(first, last, value), the algorithm
            if declared(line, m.start()):
                continue
            if fixed_ascii(args[0]):
                continue
            hits.append(f'narrow {name}')
        for m in re_env.finditer(line):
            if declared(line, m.start()):
                continue
            hits.append(f'narrow environment ({m.group(1)}): use compat::GetEnv')
        for m in re_a.finditer(line):
            hits.append(f'narrow Win32 call {m.group(1)}')
        for m in re_fs.finditer(line):
            args = args_of(line, m.end() - 1)
            paths = args[:2] if m.group(1) in TWO_PATHS else args[:1]
            for a in paths:
                if a.strip() and not fixed_ascii(a) and not wide_arg(a, path_vars) and \
                        looks_textual(a):
                    hits.append(f'std::filesystem::{m.group(1)} of a narrow text')
                    break
        for m in re_dir_iter.finditer(line):
            arg = first_arg(line, m.end() - 1)
            if arg is not None and not wide_arg(arg, path_vars) and looks_textual(arg):
                hits.append('std::filesystem::directory_iterator of a narrow text')
        for m in re_fspath.finditer(line):
            arg = first_arg(line, m.end() - 1)
            if arg is not None and PARAMETER.fullmatch(arg.strip()):
                continue  # a function returning a path, declared
            if arg is not None and arg.strip() and not fixed_ascii(arg) and \
                    not wide_arg(arg, path_vars) and looks_textual(arg):
                hits.append('std::filesystem::path made from a narrow text')
        for m in re_fspath_assign.finditer(line):
            rhs = m.group(1)
            if rhs.strip() and not fixed_ascii(rhs) and not wide_arg(rhs, path_vars) and \
                    looks_textual(rhs):
                hits.append('std::filesystem::path made from a narrow text')
        for m in re_string.finditer(line):
            hits.append(f'path read back narrow (.{m.group(1)}()): use compat::Utf8String')
        for m in re_stream_decl.finditer(line):
            if m.group(3) is None:
                continue
            arg = first_arg(line, m.end() - 1)
            if arg is None or not arg.strip() or fixed_ascii(arg) or wide_arg(arg, path_vars) or \
                    not looks_textual(arg):
                continue
            hits.append(f'std::{m.group(1)} opened with a narrow text')
        for m in re_member_open.finditer(line):
            if m.group(1) not in streams:
                continue
            arg = first_arg(line, m.end() - 1)
            if arg is None or fixed_ascii(arg) or wide_arg(arg, path_vars):
                continue
            hits.append('file stream opened with a narrow text')
        for m in re_yaml.finditer(line):
            if not fixed_ascii(first_arg(line, m.end() - 1)):
                hits.append('YAML::LoadFile of a named file: load the text read through compat')
        for m in re_libraw.finditer(line):
            arg = first_arg(line, m.end() - 1)
            if not wide_arg(arg, path_vars):
                hits.append('LibRaw open_file of a narrow text')
        for m in re_tinyxml.finditer(line):
            arg = first_arg(line, m.end() - 1)
            if arg is None or not arg.strip():
                continue  # the document's own name: set from a narrow text is flagged there
            a = arg.strip()
            if a in file_vars or re.search(r'OpenStream\s*\(|\.get\s*\(\s*\)', a):
                continue
            hits.append(f'TinyXML {m.group(1)} of a named file')
        for h in dict.fromkeys(hits):
            yield n, h, code


NOT_A_TYPE = {'return', 'co_return', 'throw', 'else', 'do', 'case', 'new', 'delete', 'not', 'and',
              'or', 'co_await'}


def declared(line, start):
    """Whether the name at line[start] is declared or defined there (a type before it), not
    called: `bool remove(const Key& k);`."""
    m = re.search(r'([\w>]+)\s*[&*]*\s*$', line[:start])
    return bool(m) and m.group(1) not in NOT_A_TYPE


def looks_textual(arg):
    """An argument that may be a std::string or char text, as far as one line shows: not a bare
    path-typed expression such as `dir / "x"` or `entry`."""
    a = arg.strip()
    if re.search(r'\.c_str\s*\(|\.string\s*\(|\.data\s*\(|std::string|"\s*\+|\+\s*"|\bstring\b', a):
        return True
    if re.search(r'\s/\s', a):
        return False  # operator/ of a path
    return bool(re.fullmatch(r'[\w:.\->\[\]()*&]+', a)) and not a.endswith('path()')


# --- The allow-list -----------------------------------------------------------------------------
allowed, problems = {}, []
if os.path.isfile(allow_file):
    with open(allow_file, encoding='utf-8') as f:
        for ln, raw in enumerate(f, 1):
            line = raw.rstrip('\n')
            if not line.strip() or line.lstrip().startswith('#'):
                continue
            m = re.fullmatch(r'(\S+?):\s+(.*?)\s+#\s*(\S.*)', line)
            if not m:
                problems.append(f'scripts/narrow-calls.allow:{ln}: not "<file>: <code>  # <why>": '
                                f'{line}')
                continue
            allowed.setdefault((m.group(1), m.group(2)), [ln, 0])

count = 0
for rel in files:
    for n, what, code in findings_of(rel):
        key = (rel, code)
        if key in allowed:
            allowed[key][1] += 1
            continue
        count += 1
        print(f'{rel}:{n}: {what}: {code}')
for (rel, code), (ln, used) in sorted(allowed.items(), key=lambda x: x[1][0]):
    if used == 0 and selected(rel) and os.path.exists(os.path.join(root, rel)):
        problems.append(f'scripts/narrow-calls.allow:{ln}: matches nothing any more: {rel}: {code}')
for p in problems:
    print(p)
count += len(problems)
say(f'{len(files)} files compiled for Windows read; {count} narrow call(s)'
    + (f' ({sum(u for _, u in allowed.values())} allowed)' if allowed else ''))
sys.exit(1 if count else 0)
PY
