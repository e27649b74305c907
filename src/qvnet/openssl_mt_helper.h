// OpenSSL's thread-safety glue for the whole process: installed by
// ssl_global_init first and removed by ssl_global_cleanup last.
//
// OpenSSL 3 locks its shared state itself: its locking, thread-id and
// dynamic-lock callbacks are gone and CRYPTO_num_locks() is 1. There is no
// lock table to build, so both calls have nothing to do; they keep their
// place in the start and stop order, serialised by the glue lock.
#pragma once

// 0, also when called again.
int openssl_mt_init();
// 0.
int openssl_mt_cleanup();
