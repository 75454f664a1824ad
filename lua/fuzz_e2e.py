# Bounded fuzz test of the interpreter: random programs from the front end's grammar generator
# (parse/lalr_oracle.py: grammar-generated token sequences, mutated ones), programs made of the
# library calls that take user input (patterns above all, mutated from a seed list, and the
# debug, coroutine, string and table functions with odd arguments), all run by lua_fuzz_run
# under memory and time limits. Any crash fails the test and names the program that caused it.
#
#   python3 fuzz_e2e.py PATH/TO/lua_fuzz_run [SEED] [CASES]
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "parse"))
import lalr_oracle as grammar  # noqa: E402

NAMES = ["a", "b", "c", "n", "s", "t", "f", "co", "x", "string", "table", "math", "coroutine",
         "debug", "pcall", "error", "select", "type", "tostring", "tonumber", "setmetatable",
         "getmetatable", "unpack", "rawget", "rawset", "next", "pairs", "ipairs", "loadstring",
         "xpcall", "_G", "getfenv", "setfenv", "collectgarbage", "assert", "rawequal"]
NUMBERS = ["0", "1", "2", "-1", "3", "10", "255", "1e308", "0.5", "2^31", "-2^53", "1e9", "0x10"]
STRINGS = ['""', '"a"', '"abc"', '"%d+"', '"(a)"', '"1"', '"x"', '"%s"', '"*l"', '"__index"']

PATTERN_SEEDS = ["a", "%a+", "(%w+)=(%w+)", "^%s*(.-)%s*$", "[%a_][%w_]*", "%b()", "(a*(.)%1)",
                 "[^%d]+", "()a()", "%f[%w]", "x*y?z-", "[a-]", "[]]", "(((a)))", "%1", "$",
                 "^", "(.-)b", ".-y", "[%]", "%"]
PATTERN_BYTES = list("()%[]^$*+-?.ab1dwsxyz") + ["%a", "%d", "%b()", "(", ")"]
SUBJECTS = ['""', '"a"', '"aaab"', '"x(a(b)c)y"', '"key = value"', '"  trim  "',
            "string.rep('a', 3000)", "string.rep('ab', 500) .. 'c'", '"\\0\\1\\255"']


def grammar_program(rng):
    toks = grammar.gen("chunk", 0, rng)
    if len(toks) > 80:
        toks = toks[:80]
    if rng.random() < 0.7:
        toks = grammar.mutate(toks, rng)
    out = []
    for t in toks:
        if t == "TIdent":
            out.append(rng.choice(NAMES))
        elif t == "TNumber":
            out.append(rng.choice(NUMBERS))
        elif t == "TString":
            out.append(rng.choice(STRINGS))
        else:
            out.append(grammar.text(t))
    return " ".join(out)


def mutate_pattern(p, rng):
    p = list(p)
    for _ in range(rng.randint(1, 4)):
        op = rng.randint(0, 4)
        i = rng.randint(0, len(p))
        if op == 0 and p:
            del p[min(i, len(p) - 1)]
        elif op == 1:
            p.insert(i, rng.choice(PATTERN_BYTES))
        elif op == 2 and p:
            p[min(i, len(p) - 1)] = rng.choice(PATTERN_BYTES)
        elif op == 3 and p:
            j = rng.randint(0, len(p))
            p[i:i] = p[min(i, j):max(i, j)]
        else:
            p = ["("] + p + [")"]
    return "".join(p)


def lua_string(s):
    return "'" + "".join(c if c.isalnum() or c in "()%[]^$*+-?. _=" else "\\%d" % ord(c)
                         for c in s) + "'"


def pattern_program(rng):
    p = rng.choice(PATTERN_SEEDS)
    for _ in range(rng.randint(0, 3)):
        p = mutate_pattern(p, rng)
    pat = lua_string(p)
    k = rng.random()
    if k < 0.05:
        depth = rng.choice([99, 100, 101, 200, 5000, 100000])
        pat = "string.rep('(', %d) .. %s .. string.rep(')', %d)" % (depth, pat, rng.choice([0, depth]))
    subj = rng.choice(SUBJECTS)
    call = rng.choice([
        "string.find(%s, %s, %d)" % (subj, pat, rng.randint(-3, 5)),
        "string.match(%s, %s)" % (subj, pat),
        "string.gsub(%s, %s, %s)" % (subj, pat, rng.choice(["'%0%0'", "'%1'", "'%2'", "'%%'",
                                                             "f", "t", "{a = 1}", "'%'"])),
        "(function() local r = {} for a, b in string.gmatch(%s, %s) do r[#r + 1] = a end "
        "return #r end)()" % (subj, pat),
    ])
    body = "return %s" % call
    if rng.random() < 0.3:
        return "return coroutine.wrap(function() %s end)()" % body
    return body


def library_program(rng):
    v = lambda: rng.choice(["1", "-1", "0", "2^31", "2^32 + 1", "-2^40", "1e300", "0/0",
                            "'x'", "nil", "{}", "f", "co", "1000000"])
    calls = [
        "debug.getlocal(%s, %s)" % (v(), v()),
        "debug.setlocal(%s, %s, 5)" % (v(), v()),
        "debug.getinfo(%s)" % v(),
        "debug.getupvalue(f, %s)" % v(),
        "debug.traceback(%s, %s)" % (v(), v()),
        "coroutine.resume(co, %s)" % v(),
        "string.rep('ab', %s)" % v(),
        "string.format('%%' .. %s .. 's', 'x')" % v(),
        "string.sub('hello', %s, %s)" % (v(), v()),
        "string.char(%s)" % v(),
        "table.concat({1, 2, 3}, ',', %s, %s)" % (v(), v()),
        "table.insert({}, %s, %s)" % (v(), v()),
        "select(%s, 1, 2)" % v(),
        "tonumber('10', %s)" % v(),
        "unpack({1, 2}, %s, %s)" % (v(), v()),
        "math.random(%s)" % v(),
        "math.random(%s, %s)" % (v(), v()),
        "string.byte('hello', %s, %s)" % (v(), v()),
        "string.rep('x', %s, %s)" % (v(), v()),
        "string.format('%%' .. %s .. 'd', %s)" % (v(), v()),
        "string.format('%%.' .. %s .. 'f|%%5.' .. %s .. 's|%%c|%%x', %s, 'abc', %s, %s)" %
        (v(), v(), v(), v(), v()),
        "table.remove({1, 2, 3}, %s)" % v(),
        "table.insert({1, 2, 3}, %s)" % v(),
        "table.sort({3, 1, 2, 5, 4}, function(x, y) return %s end)" % rng.choice(
            ["true", "x < y", "x <= y", "error('e')", "coroutine.yield()"]),
        "select(%s, 'a', 'b', 'c')" % v(),
        "tostring(%s) .. tonumber(%s, %s)" % (v(), v(), v()),
        "math.fmod(%s, %s) + math.floor(%s) + math.ldexp(%s, %s)" % (v(), v(), v(), v(), v()),
        "math.max(%s, %s) + math.min(%s) + math.abs(%s)" % (v(), v(), v(), v()),
        "string.sub(string.rep('ab', 10), %s)" % v(),
        "setmetatable({}, {__index = %s}).x" % v(),
        "coroutine.wrap(function(...) return select('#', ...) end)(%s, %s)" % (v(), v()),
        "#string.format('%%q', string.char(%s %% 256))" % v(),
        "loadstring(string.rep('(', %s))" % v(),
    ]
    body = "local r = {pcall(function() return %s end)} return r[1]" % rng.choice(calls)
    if rng.random() < 0.3:
        return "return coroutine.wrap(function() %s end)()" % body
    return body


def main():
    runner = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 6000
    rng = random.Random(seed)
    cases = []
    for _ in range(n):
        k = rng.random()
        if k < 0.5:
            cases.append(grammar_program(rng))
        elif k < 0.85:
            cases.append(pattern_program(rng))
        else:
            cases.append(library_program(rng))
    data = "".join(c + "\0" for c in cases).encode()
    proc = subprocess.run([runner], input=data, capture_output=True, timeout=300)
    lines = proc.stdout.decode().split("\n")[:-1]
    counts = {}
    for line in lines:
        counts[line] = counts.get(line, 0) + 1
    if proc.returncode != 0 or len(lines) != len(cases):
        bad = len(lines)
        print("lua_fuzz_run stopped (status %d) after %d of %d cases" %
              (proc.returncode, bad, len(cases)))
        if bad < len(cases):
            print("case that ended it:\n" + cases[bad])
        print(proc.stderr.decode()[-4000:])
        sys.exit(1)
    print("cases %d: %s" % (len(cases), ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    # The generators must reach running code, not only compile errors.
    if counts.get("ok", 0) < len(cases) // 10:
        print("too few programs ran to their end")
        sys.exit(1)


if __name__ == "__main__":
    main()
