/* The three entry points of libdalvobrokercg.so, as a host process sees
 * them (C linkage, the C calling convention). A host that loads the library
 * with dlopen resolves them by these names.
 *
 *   kpx1_startClientProxy(host, port, &localPort)
 *       Starts the gateway toward the broker server host:port and writes the
 *       local port on 127.0.0.1 that the client connects to. 0 on success,
 *       else an error number. Works once per process: a later call while
 *       the gateway runs answers 0 with the same port; after a stop, or
 *       after a failed start, it answers a non-zero error number and port 0.
 *   kpx1_stopClientProxy()
 *       Stops the gateway's connections and listener; always 0.
 *   kpx1_setLogFunc(fn)
 *       Accepted and ignored.
 */
#ifndef DALVOBROKERCG_KPX1_H
#define DALVOBROKERCG_KPX1_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*kpx1_LogFunc)(const char* line, unsigned int length);

int kpx1_startClientProxy(const char* host, unsigned short port, unsigned short* localPort);
int kpx1_stopClientProxy(void);
void kpx1_setLogFunc(kpx1_LogFunc fn);

typedef int (*kpx1_startClientProxy_t)(const char*, unsigned short, unsigned short*);
typedef int (*kpx1_stopClientProxy_t)(void);
typedef void (*kpx1_setLogFunc_t)(kpx1_LogFunc);

#ifdef __cplusplus
}
#endif

#endif
