#!/usr/bin/python3
"""Writes wide-integer test cases with their results computed by Python's own integers.

One case per line, numbers in hex:
  add W a b sum carry      sub W a b difference borrow
  shl W a k result         shr W a k result
  cmp W a b lt|eq|gt          bits W a bit_length
  mul N M a b product
  div N M a b quotient remainder flags
Division operands are aimed at the corners of word-level long division; `flags` says
which corner a case reaches ("c" = the two-word digit estimate needed correcting,
"a" = the corrected digit was still one too high and the divisor was added back,
"-" = neither), found by a model of the digit loop over 64-bit words.
"""
import random
import sys

B = 1 << 64
MASK = B - 1
SPECIAL = [0, 1, 2, MASK, MASK - 1, 1 << 63, (1 << 63) - 1, 0x8000000000000001]


def words_to_int(words):
    return sum(w << (64 * i) for i, w in enumerate(words))


def rand_word(rng):
    pick = rng.random()
    if pick < 0.3:
        return rng.choice(SPECIAL)
    return rng.getrandbits(64)


def operand(rng, width, significant=None):
    """A width-word value with `significant` words, shaped to hit carries and edges."""
    if significant is None:
        significant = rng.randint(0, width)
    if significant == 0:
        return 0
    shape = rng.random()
    if shape < 0.15:
        words = [MASK] * significant
    elif shape < 0.3:
        words = [rand_word(rng) for _ in range(significant - 1)] + [MASK]
    else:
        words = [rand_word(rng) for _ in range(significant)]
    if words[-1] == 0:
        words[-1] = rng.randint(1, MASK)
    return words_to_int(words)


def word_count(x):
    return (x.bit_length() + 63) // 64


def division_flags(u, v):
    """Model of the digit loop: which correction steps this division reaches."""
    n = word_count(v)
    if n < 2 or word_count(u) < n:
        return "-"
    shift = 64 - (v >> (64 * (n - 1))).bit_length()
    vn = v << shift
    un = u << shift
    m = word_count(u) - n
    v_top = vn >> (64 * (n - 1))
    v_next = (vn >> (64 * (n - 2))) & MASK
    corrected = added_back = False
    for j in range(m, -1, -1):
        digit = lambda k: (un >> (64 * k)) & MASK
        top = digit(j + n) * B + digit(j + n - 1)
        q_hat, r_hat = divmod(top, v_top)
        while q_hat >= B or q_hat * v_next > B * r_hat + digit(j + n - 2):
            corrected = True
            q_hat -= 1
            r_hat += v_top
            if r_hat >= B:
                break
        window_mask = (1 << (64 * (n + 1))) - 1
        window = (un >> (64 * j)) & window_mask
        rest = window - q_hat * vn
        if rest < 0:
            added_back = True
            rest += vn
        un = un - (window << (64 * j)) + (rest << (64 * j))
    return ("c" if corrected else "") + ("a" if added_back else "") or "-"


def division_operands(rng, n_words, m_words):
    """Numerator and divisor pairs aimed at the corners of long division."""
    kind = rng.randrange(6)
    d_sig = rng.randint(1, m_words)
    if kind == 0:
        # Plain random shapes, any relation of the lengths.
        return operand(rng, n_words), operand(rng, m_words, d_sig)
    if kind == 1:
        # One-word divisor inside a wider type.
        return operand(rng, n_words), rng.choice([1, 2, MASK, 1 << 63, rng.randint(1, MASK)])
    if kind == 2:
        # Numerator's top word equal to the divisor's: the first estimate is B or above.
        v = operand(rng, m_words, d_sig) | (1 << (64 * d_sig - 1))
        extra = rng.randint(0, max(0, n_words - d_sig))
        u_sig = min(n_words, d_sig + extra)
        u = operand(rng, n_words, u_sig)
        top = v >> (64 * (d_sig - 1))
        u = (u & ((1 << (64 * (u_sig - 1))) - 1)) | (top << (64 * (u_sig - 1)))
        return u, v
    if kind == 3 and m_words >= 3 and n_words >= 3:
        # u = q*v - 1 with a large low divisor word: the estimate from the top words is one
        # too high and only the full subtraction shows it (add-back).
        d_sig = rng.randint(3, m_words)
        v = operand(rng, m_words, d_sig) | (1 << (64 * d_sig - 1)) | (MASK - rng.randint(0, 3))
        q = rng.randint(1, MASK)
        core = q * v - 1
        room = n_words - word_count(core)
        if room < 0:
            return operand(rng, n_words), v
        lift = rng.randint(0, room)
        u = (core << (64 * lift)) + rng.getrandbits(64 * lift) if lift else core
        shift = rng.randint(0, 8) if rng.random() < 0.5 else 0
        if (u >> shift) and (v >> shift):
            return u >> shift, v >> shift
        return u, v
    if kind == 4:
        # Divisor with an all-ones top word, numerator all ones.
        v = operand(rng, m_words, d_sig) | (MASK << (64 * (d_sig - 1)))
        return (1 << (64 * n_words)) - 1, v
    # Numerator just below or at a multiple of the divisor.
    v = operand(rng, m_words, d_sig)
    if v == 0:
        v = 1
    q = rng.getrandbits(64 * max(1, n_words - d_sig))
    u = q * v + rng.choice([0, v - 1, 1])
    return u & ((1 << (64 * n_words)) - 1), v


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    rng = random.Random(seed)
    out = []
    same_widths = [1, 2, 3, 4, 8, 64, 128]
    pairs = [(1, 1), (2, 1), (2, 2), (4, 1), (4, 2), (4, 4), (5, 3), (8, 4), (8, 8),
             (64, 64), (128, 64)]
    for w in same_widths:
        top = 1 << (64 * w)
        for _ in range(150):
            a, b = operand(rng, w), operand(rng, w)
            out.append(f"add {w} {a:x} {b:x} {(a + b) % top:x} {(a + b) // top:x}")
            out.append(f"sub {w} {a:x} {b:x} {(a - b) % top:x} {1 if a < b else 0:x}")
            k = rng.choice([0, 1, 63, 64, 65, 127, 128, 64 * w - 1, 64 * w, 64 * w + 5,
                            rng.randrange(64 * w + 1)])
            out.append(f"shl {w} {a:x} {k:x} {(a << k) % top:x}")
            out.append(f"shr {w} {a:x} {k:x} {a >> k:x}")
            c = rng.choice([a, b, a + 1 if a + 1 < top else a])
            sign = "lt" if a < c else "gt" if a > c else "eq"
            out.append(f"cmp {w} {a:x} {c:x} {sign}")
            out.append(f"bits {w} {a:x} {a.bit_length():x}")
    flag_count = {}
    for n_words, m_words in pairs:
        for _ in range(120):
            a, b = operand(rng, n_words), operand(rng, m_words)
            out.append(f"mul {n_words} {m_words} {a:x} {b:x} {a * b:x}")
        found = {"c": 0, "a": 0}
        tries = 0
        while tries < 600 or (m_words >= 3 and found["a"] < 20 and tries < 20000):
            tries += 1
            u, v = division_operands(rng, n_words, m_words)
            if v == 0 or v >= 1 << (64 * m_words) or u >= 1 << (64 * n_words):
                continue
            flags = division_flags(u, v)
            for f in "ca":
                if f in flags:
                    found[f] += 1
            if tries > 600 and "a" not in flags:
                continue
            q, r = divmod(u, v)
            out.append(f"div {n_words} {m_words} {u:x} {v:x} {q:x} {r:x} {flags}")
        flag_count[(n_words, m_words)] = found
    sys.stdout.write("\n".join(out) + "\n")
    print(flag_count, file=sys.stderr)


if __name__ == "__main__":
    main()
