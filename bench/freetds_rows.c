/* The same loop as tds_db_rows.cpp through FreeTDS db-lib (black-box peer):
 * dbnextrow and the eight columns read out of each row.
 *   freetds_rows HOST:PORT USER PASSWORD STATEMENT [PACKET_SIZE]   (TDSVER=7.4) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sybdb.h>
#include <sybfront.h>
#include <sys/resource.h>
#include <time.h>

static int err_handler(DBPROCESS* p, int sev, int dberr, int oserr, char* dberrstr,
                       char* oserrstr) {
  (void)p;
  (void)sev;
  (void)dberr;
  (void)oserr;
  (void)oserrstr;
  fprintf(stderr, "db-lib: %s\n", dberrstr ? dberrstr : "?");
  return INT_CANCEL;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: freetds_rows HOST:PORT USER PASSWORD STATEMENT [PACKET_SIZE]\n");
    return 2;
  }
  if (dbinit() == FAIL) return 1;
  dberrhandle(err_handler);
  LOGINREC* login = dblogin();
  DBSETLUSER(login, argv[2]);
  DBSETLPWD(login, argv[3]);
  DBSETLVERSION(login, DBVERSION_74);
  if (argc == 6) DBSETLPACKET(login, atoi(argv[5]));
  DBPROCESS* proc = dbopen(login, argv[1]);
  if (!proc) return 1;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  if (dbcmd(proc, argv[4]) == FAIL || dbsqlexec(proc) == FAIL) return 1;
  unsigned long long rows = 0;
  long long sum = 0;
  unsigned char handle[64];
  char plan[17];
  DBDATETIME created, last;
  while (dbresults(proc) != NO_MORE_RESULTS) {
    while (dbnextrow(proc) != NO_MORE_ROWS) {
      DBINT start = 0, end = 0;
      DBBIGINT count = 0, elapsed = 0;
      int hl = dbdatlen(proc, 1);
      if (hl > 0 && hl <= 64) memcpy(handle, dbdata(proc, 1), (size_t)hl);
      memcpy(&start, dbdata(proc, 2), sizeof start);
      memcpy(&end, dbdata(proc, 3), sizeof end);
      int pl = dbdatlen(proc, 4);
      if (pl > 0 && pl <= 16) {
        memcpy(plan, dbdata(proc, 4), (size_t)pl);
        plan[pl] = 0;
      }
      memcpy(&created, dbdata(proc, 5), sizeof created);
      memcpy(&last, dbdata(proc, 6), sizeof last);
      memcpy(&count, dbdata(proc, 7), sizeof count);
      memcpy(&elapsed, dbdata(proc, 8), sizeof elapsed);
      sum += count + elapsed + start + end + hl;
      ++rows;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("freetds rows=%llu seconds=%.3f rows_per_s=%.0f maxrss_kb=%ld checksum=%lld\n", rows, secs,
         (double)rows / secs, ru.ru_maxrss, sum);
  dbclose(proc);
  dbexit();
  return 0;
}
