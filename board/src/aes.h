/* AES block cipher (FIPS-197) with 128-, 192- and 256-bit keys. */
#ifndef AES_H
#define AES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t erk[64]; /* encryption round keys */
    uint32_t drk[64]; /* decryption round keys */
    int nr;           /* rounds: 10, 12 or 14 */
} aes_context;

/* Builds the S-boxes; runs once, on the first aes_set_key. */
void aes_gen_tables(void);
/* 0, or 1 for a key size other than 128, 192 or 256 bits (nothing is set). */
int aes_set_key(aes_context *ctx, const uint8_t *key, int nbits);
/* One 16-byte block; `input` and `output` may be the same buffer. */
void aes_encrypt(const aes_context *ctx, const uint8_t input[16], uint8_t output[16]);
void aes_decrypt(const aes_context *ctx, const uint8_t input[16], uint8_t output[16]);

#ifdef __cplusplus
}
#endif
#endif
