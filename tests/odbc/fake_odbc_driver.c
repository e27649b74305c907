/* A scripted ODBC driver for the tests, loaded by the driver manager from
 * its path (DRIVER=<path> in a connection string). Every connect fails with
 * the three diagnostic records below, in this order; nothing else works.
 * A real server never yields more than one record for a failed call. */
#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>
#include <string.h>

/* Scripts a driver whose connects fail with fixed diagnostics. Handles are blank heap blocks
   without state, so the records come from this constant table whatever handle is asked about. Both
   connect functions return SQL_ERROR without reading their arguments; a caller then fetches the
   rows, in table order, through SQLGetDiagRec. */
static const struct {
    const char* state;
    SQLINTEGER native;
    const char* text;
} records[] = {
    {"08001", 1, "[fake]first: server unreachable"},
    {"28000", 2, "[fake]second: 100% refused"},
    {"08004", 3, "[fake]third: rejected"},
};
/* Must equal the number of rows above: it bounds the index in SQLGetDiagRec and is the count that
   SQLGetDiagField reports. */
enum { record_count = 3 };

/* Every handle type gets the same zeroed block, which SQLFreeHandle releases; when calloc fails,
   the output is null. */
SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output)
{
    (void)type;
    (void)input;
    *output = calloc(1, 16);
    return *output ? SQL_SUCCESS : SQL_ERROR;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle)
{
    (void)type;
    free(handle);
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length)
{
    (void)env;
    (void)attribute;
    (void)value;
    (void)length;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLConnect(SQLHDBC dbc, SQLCHAR* dsn, SQLSMALLINT dsnLength, SQLCHAR* uid, SQLSMALLINT uidLength,
                             SQLCHAR* pwd, SQLSMALLINT pwdLength)
{
    (void)dbc;
    (void)dsn;
    (void)dsnLength;
    (void)uid;
    (void)uidLength;
    (void)pwd;
    (void)pwdLength;
    return SQL_ERROR;
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC dbc, SQLHWND window, SQLCHAR* in, SQLSMALLINT inLength, SQLCHAR* out,
                                   SQLSMALLINT outSize, SQLSMALLINT* outLength, SQLUSMALLINT completion)
{
    (void)dbc;
    (void)window;
    (void)in;
    (void)inLength;
    (void)out;
    (void)outSize;
    (void)outLength;
    (void)completion;
    return SQL_ERROR;
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC dbc)
{
    (void)dbc;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number, SQLCHAR* state,
                                SQLINTEGER* native, SQLCHAR* message, SQLSMALLINT size, SQLSMALLINT* length)
{
    (void)type;
    (void)handle;
    /* Record numbers start at 1, array indexes at 0: number 3 reads records[2], while 0 and 4 give
       SQL_NO_DATA. */
    if (number < 1 || number > record_count)
        return SQL_NO_DATA;
    const char* text = records[number - 1].text;
    /* Five state characters and the terminator, so the caller's buffer must hold six bytes. */
    if (state)
        memcpy(state, records[number - 1].state, 6);
    if (native)
        *native = records[number - 1].native;
    /* The length of the whole text, even if the buffer takes less: 31 for the first record. */
    if (length)
        *length = (SQLSMALLINT)strlen(text);
    if (message && size > 0) {
        /* strncpy adds no terminator when the text fills the count, so the last byte is set
           separately: size 10 yields "[fake]fir" and a zero. */
        strncpy((char*)message, text, (size_t)size - 1);
        message[size - 1] = 0;
    }
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number, SQLSMALLINT field,
                                  SQLPOINTER value, SQLSMALLINT size, SQLSMALLINT* length)
{
    (void)type;
    (void)handle;
    (void)number;
    (void)size;
    (void)length;
    if (field == SQL_DIAG_NUMBER && value) {
        *(SQLINTEGER*)value = record_count;
        return SQL_SUCCESS;
    }
    return SQL_NO_DATA;
}
