// The reader: actloader_t.
#include <cstring>

#include "qlibc.h"
#include "tracing.h"

extern "C" {

char *get_database_type_to_string(unsigned char _type, char *_stringbuf) {
    const char *name;
    switch (_type) {
    case 8: name = "ORACLE"; break;
    case 53: name = "SQLServer"; break;
    case 55: name = "Mysql"; break;
    case 65: name = "Altibase"; break;
    case 70: name = "Cubrid"; break;
    case 113: name = "Tibero"; break;
    case 144: name = "Postgresql"; break;
    default: name = "Unknown"; break;
    }
    return qstrcpy(_stringbuf, 20, name);
}

} // extern "C"
