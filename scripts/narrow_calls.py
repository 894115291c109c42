"""The narrow-call check of scripts/check-narrow-calls.sh (see there): the Windows code read as the
compiler reads it, by clang-query over the Windows trees' compile commands."""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

CLANG_QUERY = os.environ.get('HX_CLANG_QUERY', 'clang-query-16')
TEST_CODE = re.compile(r'_test\.cpp$|_testing\.h$|(^|/)(testing|testdata|fuzz|fuzzing)/|^pkg/testenv/')


def say(msg):
    print('[check-narrow-calls] ' + msg, file=sys.stderr)


# --- The matchers ---------------------------------------------------------------------------------
# Text of the narrow kind: char pointers and arrays, std::string and std::string_view. (u8"..."
# and std::u8string are char8_t, read as UTF-8; wide texts are sound.)
LETS = [
    'let narrowChar qualType(anyOf(asString("char"), asString("const char"), '
    'asString("signed char"), asString("unsigned char"), asString("const unsigned char")))',
    'let narrowText expr(anyOf('
    'hasType(qualType(hasCanonicalType(pointerType(pointee(narrowChar))))), '
    'hasType(qualType(hasCanonicalType(constantArrayType(hasElementType(narrowChar))))), '
    'hasType(qualType(hasCanonicalType(recordType(hasDeclaration(classTemplateSpecializationDecl('
    'hasAnyName("::std::basic_string", "::std::basic_string_view"), '
    'hasTemplateArgument(0, refersToType(asString("char")))))))))))',
    'let pathClass cxxRecordDecl(hasName("::std::filesystem::path"))',
    'let streamClass cxxRecordDecl(hasAnyName("::std::basic_ifstream", "::std::basic_ofstream", '
    '"::std::basic_fstream", "::std::basic_filebuf"))',
    'let ours unless(isExpansionInSystemHeader())',
]

# C runtime and POSIX calls, by the argument that is a path (or a command line naming one).
C_CALLS = {
    0: ('fopen', 'freopen', '_fsopen', 'open', '_open', '_sopen', 'stat', '_stat', '_stat32',
        '_stat64', '_stati64', '_stat32i64', '_stat64i32', 'lstat', 'mkdir', '_mkdir', 'rmdir',
        '_rmdir', 'rename', 'remove', 'unlink', '_unlink', 'access', '_access', '_access_s',
        'chmod', '_chmod', 'chdir', '_chdir', 'truncate', 'opendir', 'creat', '_creat', 'utime',
        '_utime', '_utime32', '_utime64', 'realpath', 'mkstemp', '_mktemp', '_mktemp_s', 'dlopen',
        'system', '_popen', 'popen', '_spawnl', '_spawnle', '_spawnlp', '_spawnlpe', '_spawnv',
        '_spawnve', '_spawnvp', '_spawnvpe', '_execl', '_execle', '_execlp', '_execlpe', '_execv',
        '_execve', '_execvp', '_execvpe', 'execl', 'execle', 'execlp', 'execv', 'execve',
        'execvp', 'tmpnam', 'tempnam', '_tempnam', 'fstatat', 'openat', 'mkfifo'),
    1: ('rename', 'fopen_s', 'freopen_s', '_sopen_s', '_fullpath', '_spawnl', '_spawnle',
        '_spawnlp', '_spawnlpe', '_spawnv', '_spawnve', '_spawnvp', '_spawnvpe', 'fstatat',
        'openat'),
}
ENV_CALLS = ('getenv', '_getenv', 'secure_getenv', '_dupenv_s', 'getenv_s', '_putenv', 'putenv',
             '_putenv_s', 'setenv', 'unsetenv')
# Narrow Win32 calls that take or give a path (the "A" forms).
WIN32_A = ('CreateFileA', 'CreateFile2A', 'DeleteFileA', 'MoveFileA', 'MoveFileExA',
           'MoveFileWithProgressA', 'CopyFileA', 'CopyFileExA', 'CreateDirectoryA',
           'CreateDirectoryExA', 'RemoveDirectoryA', 'GetFileAttributesA', 'GetFileAttributesExA',
           'SetFileAttributesA', 'FindFirstFileA', 'FindFirstFileExA', 'FindNextFileA',
           'LoadLibraryA', 'LoadLibraryExA', 'GetModuleFileNameA', 'GetModuleHandleA',
           'ShellExecuteA', 'ShellExecuteExA', 'CreateProcessA', 'CreateProcessAsUserA',
           'CreateProcessWithLogonW_A', 'GetFullPathNameA', 'GetTempPathA', 'GetTempFileNameA',
           'GetEnvironmentVariableA', 'SetEnvironmentVariableA', 'ExpandEnvironmentStringsA',
           'SetCurrentDirectoryA', 'GetCurrentDirectoryA', 'GetPrivateProfileStringA',
           'WritePrivateProfileStringA', 'ReplaceFileA', 'CreateHardLinkA', 'CreateSymbolicLinkA',
           'GetLongPathNameA', 'GetShortPathNameA', 'SHGetFolderPathA', 'SHGetSpecialFolderPathA',
           'GetSystemDirectoryA', 'GetWindowsDirectoryA', 'OpenFile', '_lopen', '_lcreat',
           'FindFirstChangeNotificationA', 'GetDiskFreeSpaceExA', 'GetVolumeInformationA',
           'GetDriveTypeA', 'RegLoadKeyA', 'RegSaveKeyA', 'CreateNamedPipeA', 'WaitNamedPipeA',
           'CreateMutexA', 'OpenMutexA', 'CreateEventA', 'OpenEventA', 'CreateFileMappingA',
           'OpenFileMappingA', 'OpenServiceA', 'CreateServiceA', 'OpenSCManagerA',
           'RegOpenKeyExA', 'RegCreateKeyExA', 'RegQueryValueExA', 'RegSetValueExA')
# RocksDB's opens take the store's folder as a std::string; sound only when RocksDB is built with
# WITH_WINDOWS_UTF8_FILENAMES, which makes its file calls take the names as UTF-8.
ROCKSDB_OPENS = ('::rocksdb::DB::Open', '::rocksdb::DB::OpenForReadOnly',
                 '::rocksdb::DB::OpenAsSecondary', '::rocksdb::DB::OpenAndTrimHistory',
                 '::rocksdb::DB::OpenAndCompact', '::rocksdb::DestroyDB', '::rocksdb::RepairDB',
                 '::rocksdb::TransactionDB::Open', '::rocksdb::OptimisticTransactionDB::Open',
                 '::rocksdb::DBWithTTL::Open', '::rocksdb::SstFileWriter::Open',
                 '::rocksdb::SstFileReader::Open', '::rocksdb::Checkpoint::CreateCheckpoint',
                 '::rocksdb::BackupEngine::Open', '::rocksdb::LoadLatestOptions',
                 '::rocksdb::LoadOptionsFromFile')


def names(seq, prefix='::'):
    return ', '.join(f'"{prefix}{n}"' if not n.startswith('::') else f'"{n}"' for n in seq)


# A narrow argument, bound as "arg", and also as "lit" when it is a string literal.
NARROW_ARG = 'ignoringImplicit(expr(narrowText, anyOf(stringLiteral().bind("lit"), anything())).bind("arg"))'


def arg(i):
    return f'hasArgument({i}, {NARROW_ARG})'


# (binding, what is reported, whether a fixed ASCII literal argument is sound, matcher)
MATCHERS = [
    ('path', 'std::filesystem::path made from a narrow text', True,
     f'cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(pathClass))), {arg(0)}, ours)'),
    ('pathedit', 'std::filesystem::path given a narrow text (appended, joined or assigned)', True,
     'callExpr(callee(cxxMethodDecl(ofClass(pathClass), hasAnyName("operator/=", "operator+=", '
     '"operator=", "append", "concat", "assign", "replace_filename", "replace_extension"))), '
     f'hasAnyArgument({NARROW_ARG}), ours)'),
    ('readback', 'path read back narrow (.string()): use compat::Utf8String', False,
     'cxxMemberCallExpr(callee(cxxMethodDecl(ofClass(pathClass), '
     'hasAnyName("string", "generic_string"))), ours)'),
    ('stream', 'file stream opened with a narrow text', True,
     f'cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(streamClass))), {arg(0)}, ours)'),
    ('streamopen', 'file stream opened with a narrow text', True,
     f'cxxMemberCallExpr(callee(cxxMethodDecl(hasName("open"), ofClass(streamClass))), {arg(0)}, '
     'ours)'),
    ('made', 'file stream or path made (make_shared, make_unique, ...) from a narrow text', True,
     'callExpr(callee(functionDecl(hasAnyName("::std::make_shared", "::std::make_unique", '
     '"::std::allocate_shared", "::std::construct_at", "::std::make_optional"), '
     'hasTemplateArgument(0, refersToType(hasUnqualifiedDesugaredType(recordType(hasDeclaration('
     'cxxRecordDecl(anyOf(streamClass, pathClass))))))))), '
     f'hasAnyArgument({NARROW_ARG}), ours)'),
    ('env', 'narrow environment call: use compat::GetEnv (SetProcessVariable to set)', False,
     f'callExpr(callee(functionDecl(hasAnyName({names(ENV_CALLS)}))), ours)'),
    ('win32a', 'narrow Win32 call (an "A" form)', False,
     f'callExpr(callee(functionDecl(hasAnyName({names(WIN32_A)}))), ours)'),
    ('libraw', 'LibRaw open_file of a narrow text', True,
     'cxxMemberCallExpr(callee(cxxMethodDecl(hasName("open_file"), ofClass(hasName("::LibRaw")))), '
     f'{arg(0)}, ours)'),
    ('tinyxml', 'TinyXML LoadFile/SaveFile of a named file', True,
     'cxxMemberCallExpr(callee(cxxMethodDecl(hasAnyName("LoadFile", "SaveFile"), '
     f'ofClass(hasName("::TiXmlDocument")))), {arg(0)}, ours)'),
    ('yaml', 'YAML::LoadFile of a named file: load the text read through compat', True,
     f'callExpr(callee(functionDecl(hasAnyName("::YAML::LoadFile", "::YAML::LoadAllFromFile"))), '
     f'{arg(0)}, ours)'),
    ('rocksdb', 'RocksDB opened by a narrow name, and its recipe lacks '
     '-DWITH_WINDOWS_UTF8_FILENAMES=ON', False,
     f'callExpr(callee(functionDecl(hasAnyName({names(ROCKSDB_OPENS)}))), ours)'),
]
for index, calls in C_CALLS.items():
    MATCHERS.append((f'ccall{index}', 'narrow C runtime call with a path or command line', True,
                     f'callExpr(callee(functionDecl(hasAnyName({names(calls)}))), {arg(index)}, '
                     'ours)'))
KINDS = {m[0]: m for m in MATCHERS}


def query_text(rocksdb_sound):
    """One query: a syntax tree is walked once for all the matchers (eachOf: a call that two of
    them match, as rename's two paths, is reported by each)."""
    lines = ['set output diag', 'set bind-root false'] + LETS
    each = [f'{matcher}.bind("{binding}")' for binding, _, _, matcher in MATCHERS
            if not (binding == 'rocksdb' and rocksdb_sound)]
    lines.append('match stmt(eachOf(' + ', '.join(each) + '))')
    return '\n'.join(lines) + '\n'


# --- The RocksDB build switch ---------------------------------------------------------------------
def rocksdb_utf8_names(recipe):
    """Whether the RocksDB recipe (lib_rocksdb of scripts/build-windows.sh) turns the UTF-8 file
    names on."""
    try:
        with open(recipe, encoding='utf-8') as f:
            text = f.read()
    except OSError:
        return False
    m = re.search(r'^lib_rocksdb\(\)\s*\{\n(.*?)^\}', text, re.S | re.M)
    if not m:
        return False
    body = '\n'.join(re.sub(r'(^|\s)#.*', '', l) for l in m.group(1).split('\n'))
    return re.search(r'(^|\s)-DWITH_WINDOWS_UTF8_FILENAMES=(ON|1|TRUE|YES)\b', body, re.I) is not None


# --- The compile commands for clang ----------------------------------------------------------------
def gcc_includes(compiler):
    """The C++ include folders of a mingw g++ (its libstdc++ and the mingw headers, not gcc's own
    intrinsics folder, which clang cannot read: clang brings its own)."""
    out = subprocess.run([compiler, '-xc++', '-std=c++23', '-E', '-v', '-'], input='',
                         capture_output=True, text=True).stderr
    dirs, on = [], False
    for line in out.splitlines():
        if line.startswith('#include <...> search starts here'):
            on = True
        elif line.startswith('End of search list'):
            break
        elif on:
            d = os.path.normpath(line.strip())
            if re.search(r'/lib/gcc/[^/]+/[^/]+/(include|include-fixed)$', d):
                continue
            dirs.append(d)
    return dirs


KEEP_WITH_VALUE = ('-D', '-U', '-I', '-isystem', '-iquote', '-include', '-idirafter')
TRIPLES = ('x86_64-w64-mingw32', 'i686-w64-mingw32')


def clang_arguments(entry, includes_of):
    argv = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    compiler = argv[0]
    triple = next((t for t in TRIPLES if os.path.basename(compiler).startswith(t)), None)
    if triple is None:
        return None
    out = ['clang++', f'--target={triple}', '-fsyntax-only', '-nostdinc++', '-nostdlibinc',
           # libstdc++ 12 declares std::expected for concepts of C++20 as they were finally
           # specified; clang 16 has them but still says 201907.
           '-D__cpp_concepts=202002L', '-Wno-builtin-macro-redefined', '-Wno-macro-redefined',
           '-Wno-unknown-warning-option', '-Wno-unused-command-line-argument']
    i = 1
    while i < len(argv):
        a = argv[i]
        if a in KEEP_WITH_VALUE and i + 1 < len(argv):
            out += [a, argv[i + 1]]
            i += 2
            continue
        if a.startswith(KEEP_WITH_VALUE) and not a.startswith('-include') or \
                a.startswith('-include') and len(a) > len('-include'):
            out.append(a)
        elif a.startswith('-std='):
            std = a[5:]
            out.append('-std=' + {'c++23': 'c++2b', 'gnu++23': 'gnu++2b'}.get(std, std))
        elif a in ('-municode', '-pthread', '-fexceptions', '-fno-exceptions', '-fno-rtti'):
            out.append(a)
        i += 1
    for d in includes_of(compiler):
        out += ['-isystem', d]
    return out


def tree_entries(tree, ours, selected):
    with open(os.path.join(tree, 'compile_commands.json')) as f:
        entries = json.load(f)
    out = []
    for e in entries:
        src = e['file'] if os.path.isabs(e['file']) else os.path.join(e['directory'], e['file'])
        rel = ours(src)
        if rel and rel.endswith(('.cpp', '.cc', '.cxx')) and selected(rel):
            out.append((rel, src, e))
    return out


# --- Running clang-query ---------------------------------------------------------------------------
LOCATION = re.compile(r'^(/[^:\n]+):(\d+):(\d+): note: "(\w+)" binds here$')
PARSE_ERROR = re.compile(r': (?:fatal )?error: |^Error |^Skipping ')
COUNT = re.compile(r'^(\d+) match(?:es)?\.$')


def run_chunk(db_dir, query_file, files, n_queries):
    proc = subprocess.run([CLANG_QUERY, '-p', db_dir, '-f', query_file] + files,
                          capture_output=True, text=True, errors='replace')
    # Diagnostics go to standard error; the matches (with their source lines) to standard output.
    errors = [l for l in proc.stderr.splitlines() if PARSE_ERROR.search(l)]
    counts = sum(1 for l in proc.stdout.splitlines() if COUNT.match(l))
    if proc.returncode != 0 and not errors:
        errors.append(f'{CLANG_QUERY} exited with status {proc.returncode}')
    if counts != n_queries * len(files) and not errors:
        errors.append(f'{CLANG_QUERY} answered {counts} of {n_queries * len(files)} queries')
    matches, current = [], {}
    for line in proc.stdout.splitlines():
        m = LOCATION.match(line)
        if m:
            current[m.group(4)] = (m.group(1), int(m.group(2)), int(m.group(3)))
        elif line.startswith('Match #') or COUNT.match(line):
            if current:
                matches.append(current)
            current = {}
    if current:
        matches.append(current)
    return files, errors, matches


ASCII_LITERAL = re.compile(r'"(?:[\x20-\x21\x23-\x5b\x5d-\x7e]|\\[nrt\\"0])*"')
_sources = {}


def source_lines(path):
    if path not in _sources:
        try:
            with open(path, encoding='utf-8', errors='replace') as f:
                _sources[path] = f.read().split('\n')
        except OSError:
            _sources[path] = []
    return _sources[path]


def fixed_ascii_at(loc):
    path, line, col = loc
    lines = source_lines(path)
    if line > len(lines):
        return False
    # Columns count bytes; the line is read as text, so count in its UTF-8 form.
    raw = lines[line - 1].encode('utf-8')[col - 1:].decode('utf-8', errors='replace')
    m = ASCII_LITERAL.match(raw)
    # A literal joined to a next one ("a" "b") is one literal: read as fixed only when alone.
    return m is not None and not re.match(r'\s*(?:u8|[LuU])?R?"', raw[m.end():])


def main():
    root, win_build, allow_file, recipe = sys.argv[1:5]
    args = sys.argv[5:]
    with_tests = '--tests' in args
    wanted = [os.path.normpath(a).rstrip('/') for a in args if a != '--tests']
    jobs = int(os.environ.get('HX_JOBS') or os.cpu_count() or 4)

    trees = [t for t in (win_build, os.path.join(win_build, 'i686'))
             if os.path.isfile(os.path.join(t, 'compile_commands.json'))]
    if not trees:
        say(f'no Windows tree in {win_build} (no compile_commands.json): '
            'run scripts/build-windows.sh')
        return 2
    if subprocess.run(['sh', '-c', f'command -v {CLANG_QUERY}'], capture_output=True).returncode:
        say(f'{CLANG_QUERY} is missing (Debian package clang-tools-16: scripts/install-deps.sh)')
        return 2
    real_root = os.path.realpath(root)
    build_dirs = [os.path.realpath(win_build)]

    def ours(path):
        p = os.path.realpath(path)
        if not p.startswith(real_root + os.sep) or any(p.startswith(b + os.sep) for b in build_dirs):
            return None
        rel = os.path.relpath(p, real_root)
        if rel.split(os.sep)[0].startswith(('build', '.')):
            return None
        return rel

    def selected(rel):
        if not with_tests and TEST_CODE.search(rel):
            return False
        return not wanted or any(rel == w or rel.startswith(w + os.sep) for w in wanted)

    rocksdb_sound = rocksdb_utf8_names(recipe)
    problems = []
    if not rocksdb_sound:
        problems.append(f'{os.path.relpath(recipe, root)}: lib_rocksdb does not build RocksDB '
                        'with -DWITH_WINDOWS_UTF8_FILENAMES=ON: its file calls read every name '
                        'in the ANSI code page')

    includes = {}

    def includes_of(compiler):
        if compiler not in includes:
            includes[compiler] = gcc_includes(compiler)
        return includes[compiler]

    work = tempfile.mkdtemp(prefix='hx-narrow-calls.')
    try:
        units, seen = [], set()
        for n, tree in enumerate(trees):
            db, files = [], []
            for rel, src, e in tree_entries(tree, ours, selected):
                if (src, tree) in seen:
                    continue
                seen.add((src, tree))
                argv = clang_arguments(e, includes_of)
                if argv is None:
                    continue
                db.append({'directory': e['directory'], 'file': src, 'arguments': argv + [src]})
                files.append(src)
            db_dir = os.path.join(work, f'db{n}')
            os.makedirs(db_dir)
            with open(os.path.join(db_dir, 'compile_commands.json'), 'w') as f:
                json.dump(db, f)
            units += [(db_dir, f) for f in files]
        if not units:
            say('no source of this tree in the Windows compile commands')
            return 2
        query = os.path.join(work, 'query')
        with open(query, 'w') as f:
            f.write(query_text(rocksdb_sound))
        n_queries = sum(1 for l in query_text(rocksdb_sound).splitlines() if l.startswith('match '))

        # Small chunks, so that one slow file does not hold a worker's whole share.
        chunks = []
        for db_dir in sorted({d for d, _ in units}):
            files = [f for d, f in units if d == db_dir]
            for i in range(0, len(files), 4):
                chunks.append((db_dir, files[i:i + 4]))
        results, failed = [], []
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(run_chunk, d, query, fs, n_queries) for d, fs in chunks]
            retries = []
            for fut in concurrent.futures.as_completed(futures):
                files, errors, matches = fut.result()
                if errors and len(files) > 1:
                    # Which of them: each alone.
                    db_dir = next(d for d, fs in chunks if fs == files)
                    retries += [pool.submit(run_chunk, db_dir, query, [f], n_queries)
                                for f in files]
                elif errors:
                    failed.append((files, errors))
                else:
                    results += matches
            for fut in concurrent.futures.as_completed(retries):
                files, errors, matches = fut.result()
                if errors:
                    failed.append((files, errors))
                else:
                    results += matches
    finally:
        subprocess.run(['rm', '-rf', work])

    if failed:
        for files, errors in failed:
            say('could not read ' + ', '.join(ours(f) or f for f in files) + ':')
            for e in errors[:10]:
                print('  ' + e, file=sys.stderr)
        say(f'FAILED: clang could not parse {sum(len(f) for f, _ in failed)} of {len(units)} '
            'files: a file not read is not checked')
        return 3

    findings = {}
    for m in results:
        kind = next((k for k in m if k in KINDS), None)
        if kind is None:
            continue
        _, what, literal_ok, _ = KINDS[kind]
        loc = m[kind]
        if literal_ok and 'lit' in m and fixed_ascii_at(m['lit']):
            continue
        rel = ours(loc[0])
        if rel is None or not selected(rel):
            continue
        lines = source_lines(loc[0])
        code = lines[loc[1] - 1].strip() if loc[1] <= len(lines) else ''
        findings.setdefault((rel, loc[1], what), code)

    # --- The allow-list ---
    allowed = {}
    if os.path.isfile(allow_file):
        with open(allow_file, encoding='utf-8') as f:
            for ln, raw in enumerate(f, 1):
                line = raw.rstrip('\n')
                if not line.strip() or line.lstrip().startswith('#'):
                    continue
                m = re.fullmatch(r'(\S+?):\s+(.*?)\s+#\s*(\S.*)', line)
                if not m:
                    problems.append(f'{os.path.relpath(allow_file, root)}:{ln}: not '
                                    f'"<file>: <code>  # <why>": {line}')
                    continue
                allowed.setdefault((m.group(1), m.group(2)), [ln, 0])
    count = 0
    for (rel, line, what), code in sorted(findings.items()):
        key = (rel, code)
        if key in allowed:
            allowed[key][1] += 1
            continue
        count += 1
        print(f'{rel}:{line}: {what}: {code}')
    for (rel, code), (ln, used) in sorted(allowed.items(), key=lambda x: x[1][0]):
        if used == 0 and selected(rel) and os.path.exists(os.path.join(root, rel)):
            problems.append(f'{os.path.relpath(allow_file, root)}:{ln}: matches nothing any more: '
                            f'{rel}: {code}')
    for p in problems:
        print(p)
    count += len(problems)
    used = sum(u for _, u in allowed.values())
    say(f'{len(units)} files compiled for Windows parsed by clang; {count} narrow call(s)'
        + (f' ({used} allowed)' if used else ''))
    return 1 if count else 0


if __name__ == '__main__':
    sys.exit(main())
