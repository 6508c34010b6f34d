#include "vlkhandlers/fs/fs_items.h"

#include <cstring>

#include "vlkcommon/result_codes.h"
#include "vlkjson/json.h"
#include "vlkitems/item_key.h"

namespace {

constexpr int FS_SIZE_MAX_PARAMS = 2;

bool is_drive_root(const std::string& name)
{
    return name.size() == 3 && name[0] >= 'A' && name[0] <= 'Z' && name[1] == ':' && name[2] == '\\';
}

} // namespace

int fs_size_value(const char* mode, const fs_space_t& space, item_result_t* result)
{
    const bool percent = std::strcmp(mode, "pfree") == 0 || std::strcmp(mode, "pused") == 0;
    if (mode[0] == '\0' || std::strcmp(mode, "total") == 0)
        set_result_ui64(result, space.total);
    else if (std::strcmp(mode, "free") == 0)
        set_result_ui64(result, space.free);
    else if (std::strcmp(mode, "used") == 0)
        set_result_ui64(result, space.total - space.free);
    else if (!percent)
        return HANDLER_FAIL;
    else if (space.total == 0)
        return HANDLER_FAIL;  // a share of nothing (/proc, an empty quota) has no percentage
    else if (std::strcmp(mode, "pfree") == 0)
        set_result_dbl(result, static_cast<double>(space.free) * 100 / static_cast<double>(space.total));
    else
        set_result_dbl(result, static_cast<double>(space.total - space.free) * 100 / static_cast<double>(space.total));
    return HANDLER_OK;
}

int vfs_fs_size_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > FS_SIZE_MAX_PARAMS)
        return HANDLER_FAIL;
    char path[FS_PATH_PARAM_SIZE];
    if (get_key_param(params, 1, path, sizeof(path)) != 0)
        return HANDLER_FAIL;
    char mode[FS_MODE_PARAM_SIZE];
    if (get_key_param(params, 2, mode, sizeof(mode)) != 0)
        mode[0] = '\0';

    fs_space_t space;
    if (!read_fs_space(path, &space))
        return HANDLER_FAIL;
    return fs_size_value(mode, space, result);
}

std::string fs_discovery_json(const std::vector<fs_entry_t>& list)
{
    json_builder_t j;
    json_builder_init(&j, JSON_INLINE_SIZE);
    json_builder_add_array(&j, "data");
    for (const fs_entry_t& fs : list) {
        json_builder_add_object(&j, nullptr);
        const std::string name = is_drive_root(fs.name) ? fs.name.substr(0, 2) : fs.name;
        json_builder_add_string(&j, "{#FSNAME}", name.c_str(), JSON_OUT_QUOTED);
        json_builder_add_string(&j, "{#FSTYPE}", fs.type ? fs.type->c_str() : FS_TYPE_UNKNOWN, JSON_OUT_QUOTED);
        json_builder_close(&j);
    }
    json_builder_close(&j);
    std::string text = j.text;
    json_builder_free(&j);
    return text;
}

int vfs_fs_discovery_handler(const char*, const char*, unsigned, item_result_t* result)
{
    std::vector<fs_entry_t> list;
    if (!read_fs_list(&list))
        return HANDLER_FAIL;
    set_result_str(result, fs_discovery_json(list));
    return HANDLER_OK;
}
