/* AES (FIPS-197): S-boxes computed at first use, byte-wise rounds. */
#include "aes.h"

#include <stdbool.h>
#include <string.h>

/* S-box and its inverse, filled once by aes_gen_tables before the first key is set. */
static uint8_t sbox[256];
static uint8_t inverse_sbox[256];
static bool tables_ready;

static uint8_t xtime(uint8_t x)
{
    /* Multiplies by 2 in GF(2^8), reducing by the AES polynomial when the top bit shifts out: 0x80
       gives 0x1B, 0x57 gives 0xAE. */
    return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

static uint8_t multiply(uint8_t a, uint8_t b)
{
    /* Shift-and-add: for each set bit of b, XORs in the current multiple of a, then doubles a. */
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1)
            product ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

static uint8_t rotate_left(uint8_t x, int n)
{
    return (uint8_t)((x << n) | (x >> (8 - n)));
}

void aes_gen_tables(void)
{
    /* Walk the field by powers of 3 to get each element's inverse. */
    uint8_t power[256], logarithm[256];
    uint8_t x = 1;
    for (int i = 0; i < 256; i++) {
        power[i] = x;
        logarithm[x] = (uint8_t)i;
        /* x ^ xtime(x) multiplies by 3, which generates every nonzero element, so power and
           logarithm cover all 255 of them. */
        x = (uint8_t)(x ^ xtime(x));
    }
    for (int i = 0; i < 256; i++) {
        /* The inverse of i is 3^(255 - log i); 0 has none and maps to 0. The affine step then
           gives sbox[0] = 0x63 and sbox[1] = 1^2^4^8^16^0x63 = 0x7C. */
        uint8_t inverse = i == 0 ? 0 : power[255 - logarithm[i]];
        uint8_t s = (uint8_t)(inverse ^ rotate_left(inverse, 1) ^ rotate_left(inverse, 2) ^ rotate_left(inverse, 3) ^
                              rotate_left(inverse, 4) ^ 0x63);
        sbox[i] = s;
        inverse_sbox[s] = (uint8_t)i;
    }
    tables_ready = true;
}

static uint32_t sub_word(uint32_t w)
{
    return ((uint32_t)sbox[w >> 24] << 24) | ((uint32_t)sbox[(w >> 16) & 0xFF] << 16) |
           ((uint32_t)sbox[(w >> 8) & 0xFF] << 8) | sbox[w & 0xFF];
}

int aes_set_key(aes_context *ctx, const uint8_t *key, int nbits)
{
    int nk;
    switch (nbits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default: return 1;
    }
    if (!tables_ready)
        aes_gen_tables();
    /* 10, 12 or 14 rounds need 44, 52 or 60 round-key words, all within erk's 64. */
    ctx->nr = nk + 6;
    int words = 4 * (ctx->nr + 1);
    for (int i = 0; i < nk; i++)
        ctx->erk[i] = ((uint32_t)key[4 * i] << 24) | ((uint32_t)key[4 * i + 1] << 16) |
                      ((uint32_t)key[4 * i + 2] << 8) | key[4 * i + 3];
    uint8_t rcon = 1;
    for (int i = nk; i < words; i++) {
        uint32_t t = ctx->erk[i - 1];
        if (i % nk == 0) {
            /* Each nk-th word is rotated, substituted and XORed with the round constant, which
               doubles in the field: 1, 2, 4, ... 0x80, 0x1B, 0x36. */
            t = sub_word((t << 8) | (t >> 24)) ^ ((uint32_t)rcon << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            /* 256-bit keys add a plain substitution halfway through each 8-word group. */
            t = sub_word(t);
        }
        ctx->erk[i] = ctx->erk[i - nk] ^ t;
    }
    /* The inverse cipher takes the round keys last round first. */
    for (int round = 0; round <= ctx->nr; round++)
        memcpy(&ctx->drk[4 * round], &ctx->erk[4 * (ctx->nr - round)], 4 * sizeof(uint32_t));
    return 0;
}

static void add_round_key(uint8_t state[16], const uint32_t *words)
{
    /* Round-key word c covers column c, its most significant byte going to row 0. */
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            state[4 * c + r] ^= (uint8_t)(words[c] >> (24 - 8 * r));
}

/* State is column-major: byte 4c + r is row r of column c. */
static void shift_rows(uint8_t state[16], bool inverse)
{
    uint8_t copy[16];
    memcpy(copy, state, 16);
    for (int r = 1; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            /* Forward, row r moves left by r: row 1 of column 0 comes from column 1. The inverse
               moves it right. */
            int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
            state[4 * c + r] = copy[4 * from + r];
        }
}

static void mix_columns(uint8_t state[16], bool inverse)
{
    static const uint8_t forward[4] = {2, 3, 1, 1};
    static const uint8_t backward[4] = {14, 11, 13, 9};
    const uint8_t *m = inverse ? backward : forward;
    for (int c = 0; c < 4; c++) {
        uint8_t *col = &state[4 * c];
        uint8_t a[4] = {col[0], col[1], col[2], col[3]};
        /* Row r uses the matrix row rotated right by r: forward, row 0 is 2,3,1,1 and row 1 is
           1,2,3,1. */
        for (int r = 0; r < 4; r++)
            col[r] = (uint8_t)(multiply(a[0], m[(4 - r) % 4]) ^ multiply(a[1], m[(5 - r) % 4]) ^
                               multiply(a[2], m[(6 - r) % 4]) ^ multiply(a[3], m[(7 - r) % 4]));
    }
}

static void substitute(uint8_t state[16], const uint8_t table[256])
{
    for (int i = 0; i < 16; i++)
        state[i] = table[state[i]];
}

void aes_encrypt(const aes_context *ctx, const uint8_t input[16], uint8_t output[16])
{
    uint8_t state[16];
    memcpy(state, input, 16);
    add_round_key(state, &ctx->erk[0]);
    for (int round = 1; round <= ctx->nr; round++) {
        substitute(state, sbox);
        shift_rows(state, false);
        /* The final round leaves out MixColumns. */
        if (round != ctx->nr)
            mix_columns(state, false);
        add_round_key(state, &ctx->erk[4 * round]);
    }
    memcpy(output, state, 16);
}

void aes_decrypt(const aes_context *ctx, const uint8_t input[16], uint8_t output[16])
{
    uint8_t state[16];
    memcpy(state, input, 16);
    /* Straight inverse cipher: AddRoundKey comes before InvMixColumns in each round, so the
       reversed encryption round keys need no adjustment. */
    add_round_key(state, &ctx->drk[0]);
    for (int round = 1; round <= ctx->nr; round++) {
        shift_rows(state, true);
        substitute(state, inverse_sbox);
        add_round_key(state, &ctx->drk[4 * round]);
        if (round != ctx->nr)
            mix_columns(state, true);
    }
    memcpy(output, state, 16);
}
