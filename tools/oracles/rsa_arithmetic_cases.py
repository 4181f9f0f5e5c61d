#!/usr/bin/python3
"""Writes modular-arithmetic cases for the RSA verifiers, results from Python's integers.

One case per line, numbers in hex:
  mulmod left right modulus result flags
  modexp base exponent modulus result
The products are aimed at the corners of word-level long division: dividends and moduli
built from words such as 0, 1, 2^63 and 2^64 - 1, moduli of every word count (one-word ones
included) with all-ones or single-bit top words. `flags` says which corner a case reaches
("c" = the two-word digit estimate needed correcting, "a" = the corrected digit was still one
too high and the divisor was added back, "-" = neither), from a model of the digit loop.
Usage: rsa_arithmetic_cases.py SEED
"""
import random
import sys

B = 1 << 64
MASK = B - 1
SPECIAL = [0, 1, 2, MASK, MASK - 1, 1 << 63, (1 << 63) - 1, (1 << 63) + 1]
LIMIT = 1 << 4096


def words(x):
    return (x.bit_length() + 63) // 64


def word(rng):
    return rng.choice(SPECIAL) if rng.random() < 0.5 else rng.getrandbits(64)


def operand(rng, count):
    """`count` significant words; the top one nonzero, some shapes all-ones or one bit."""
    if count == 0:
        return 0
    shape = rng.random()
    if shape < 0.1:
        return (1 << (64 * count)) - 1
    if shape < 0.2:
        return 1 << (64 * (count - 1) + rng.randrange(64))
    ws = [word(rng) for _ in range(count)]
    if ws[-1] == 0:
        ws[-1] = rng.choice([1, MASK, 1 << 63, rng.getrandbits(64) | 1])
    return sum(w << (64 * i) for i, w in enumerate(ws))


def flags(u, v):
    n = words(v)
    if n < 2 or words(u) < n:
        return "-"
    shift = 64 - (v >> (64 * (n - 1))).bit_length()
    remainder, divisor = u << shift, v << shift
    v_top = divisor >> (64 * (n - 1))
    v_next = (divisor >> (64 * (n - 2))) & MASK
    found = set()
    for j in range(words(u) - n, -1, -1):
        window = remainder >> (64 * j)
        top = window >> (64 * n)
        nxt = (window >> (64 * (n - 1))) & MASK
        below = (window >> (64 * (n - 2))) & MASK
        if top >= v_top:
            q_hat, r_hat = MASK, nxt + v_top
        else:
            q_hat, r_hat = divmod(top * B + nxt, v_top)
        while r_hat < B and q_hat * v_next > r_hat * B + below:
            q_hat, r_hat = q_hat - 1, r_hat + v_top
            found.add("c")
        q = window // divisor
        if q_hat != q:
            found.add("a")
        remainder -= (q * divisor) << (64 * j)
    return "".join(sorted(found)) or "-"


def main():
    rng = random.Random(int(sys.argv[1]))
    out = []
    counts = {"a": 0, "c": 0, "one_word": 0}
    ordinary = 0
    attempts = 0
    while (ordinary < 3000 or counts["a"] < 60) and attempts < 200000:
        attempts += 1
        m_words = rng.choice([1, 1, 2, 3, rng.randint(2, 64), 32, 64])
        modulus = operand(rng, m_words)
        form = rng.random()
        if form < 0.4:
            # right = 1: the dividend is `left` itself, shaped word by word.
            left, right = operand(rng, rng.randint(m_words, 64)), 1
        elif form < 0.7:
            # right = 2^(64k): the shaped words move up, zeros below.
            left = operand(rng, rng.randint(1, 64))
            right = 1 << (64 * rng.randint(0, 63))
        else:
            left, right = operand(rng, rng.randint(0, 64)), operand(rng, rng.randint(0, 64))
        f = flags(left * right, modulus)
        rare = "a" in f
        if not rare and ordinary >= 3000:
            continue
        if not rare:
            ordinary += 1
        counts["a"] += "a" in f
        counts["c"] += "c" in f
        counts["one_word"] += m_words == 1
        out.append(f"mulmod {left:x} {right:x} {modulus:x} {(left * right) % modulus:x} {f}")
    for _ in range(150):
        m_words = rng.choice([1, 2, 16, 32, 64, rng.randint(1, 64)])
        modulus = operand(rng, m_words)
        base = operand(rng, rng.randint(0, 64))
        exponent = rng.choice([0, 1, 2, 3, 65537, rng.getrandbits(64), operand(rng, rng.randint(1, 4))])
        out.append(f"modexp {base:x} {exponent:x} {modulus:x} {pow(base, exponent, modulus) if exponent else 1:x}")
    # Odd moduli go through Montgomery products: every word count in the shapes where the
    # reduction's carries run longest (all ones), where -n^-1 mod 2^64 is 1 or all ones (low
    # word all ones, or 1), and with a top word of 1 or with its top bit set.
    for count in range(1, 65):
        top = 64 * (count - 1)
        moduli = [(1 << (64 * count)) - 1, (1 << top) + 1, ((1 << top) | MASK) if count > 1 else MASK,
                  (rng.getrandbits(64 * count) | (1 << (64 * count - 1)) | 1),
                  ((1 << top) | rng.getrandbits(top) | 1) if count > 1 else 3]
        for modulus in moduli:
            for base in (modulus - 1, modulus - 2, rng.getrandbits(4096), LIMIT - 1):
                for exponent in (3, 65537, rng.getrandbits(64) | (1 << 63)) + ((LIMIT - 1,) if count <= 2 else ()):
                    out.append(f"modexp {base:x} {exponent:x} {modulus:x} {pow(base, exponent, modulus):x}")
            # The power's first square takes base·2^(64k) mod modulus: a base of x·2^(-64k) makes
            # that operand x itself, so the squaring and the reduction meet all-ones words,
            # n - 1 and a long carry from the lowest word up. Odd moduli only, as above.
            if modulus % 2 == 0 or modulus == 1:
                continue
            size = 1 << (64 * count)
            inverse = pow(size, -1, modulus)
            low_words = sum(MASK << (128 * i) for i in range(count // 2 + 1)) % size
            for x in (modulus - 1, modulus - 2, (size - 1) % modulus, (size // 2 - 1) % modulus, low_words % modulus):
                base = x * inverse % modulus
                for exponent in (2, 3, 65537):
                    out.append(f"modexp {base:x} {exponent:x} {modulus:x} {pow(base, exponent, modulus):x}")
    print("\n".join(out))
    print(f"counts addback={counts['a']} corrected={counts['c']} one_word={counts['one_word']}", file=sys.stderr)


if __name__ == "__main__":
    main()
