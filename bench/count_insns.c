/* A TCG plugin that counts the guest instructions QEMU executes, from its
 * start to its exit, and optionally how often each instruction ran.
 *
 *   qemu-... -plugin count_insns.so,out=FILE[,profile=on] ...
 *
 * FILE receives "insns N" and, with profile=on, one line
 * "ADDRESS WORD COUNT" (hexadecimal, decimal count) for every translated
 * instruction that ran; an address translated more than once appears once
 * per translation.
 *
 * Debian ships QEMU's plugin loader but not its header, so the few entry
 * points used here are declared as the plugin interface (version 1, QEMU
 * 7.2) defines them. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op,
                                              void *ptr, uint64_t imm);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn *insn,
                                                enum qemu_plugin_op op, void *ptr, uint64_t imm);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

static uint64_t total;
static const char *out_path;
static int profile;

/* One record per translated instruction.  Records live in blocks that are
 * never moved, since the generated code adds to them in place. */
struct insn_count {
  uint64_t vaddr;
  uint32_t word;
  uint64_t count;
};
enum { kBlockRecords = 1 << 16 };
struct block {
  struct block *next;
  size_t used;
  struct insn_count records[kBlockRecords];
};
static struct block *blocks;

static struct insn_count *new_record(void) {
  if (!blocks || blocks->used == kBlockRecords) {
    struct block *b = calloc(1, sizeof *b);
    if (!b) abort();
    b->next = blocks;
    blocks = b;
  }
  return &blocks->records[blocks->used++];
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  if (!profile) {
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
    struct insn_count *r = new_record();
    r->vaddr = qemu_plugin_insn_vaddr(insn);
    const size_t size = qemu_plugin_insn_size(insn);
    memcpy(&r->word, qemu_plugin_insn_data(insn), size < 4 ? size : 4);
    qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &r->count, 1);
  }
}

static void on_qemu_exit(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  FILE *f = out_path ? fopen(out_path, "w") : stderr;
  if (!f) return;
  if (profile) {
    for (struct block *b = blocks; b; b = b->next)
      for (size_t i = 0; i < b->used; ++i) total += b->records[i].count;
  }
  fprintf(f, "insns %llu\n", (unsigned long long)total);
  for (struct block *b = blocks; b; b = b->next)
    for (size_t i = 0; i < b->used; ++i) {
      const struct insn_count *r = &b->records[i];
      if (r->count)
        fprintf(f, "%llx %08x %llu\n", (unsigned long long)r->vaddr, r->word,
                (unsigned long long)r->count);
    }
  if (f != stderr) fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const struct qemu_info_t *info,
                                                               int argc, char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) {
      out_path = argv[i] + 4;
    } else if (strcmp(argv[i], "profile=on") == 0) {
      profile = 1;
    } else {
      fprintf(stderr, "count_insns: unknown argument %s\n", argv[i]);
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_qemu_exit, NULL);
  return 0;
}
