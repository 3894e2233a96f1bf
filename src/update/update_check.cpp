#include "update/update_check.h"

#include "net/json_document.h"
#include "os/environment.h"
#include "text/encoding.h"
#include "toolkit/main_window_layout.h"

namespace sonavo::update {

using namespace text::literals;

void CheckForUpdate(Toolkit& tk) {
    tk.WriteText(MainControl(names::kVersionLine), "版本v"_gbk + kCurrentVersion);
    {
        net::JsonDocument index;
        index.LoadFromUrl(os::ToolServer() + os::UpdateFolder() + "/index.json");
        const std::string version = index.GetText("版本"_gbk);
        const std::string notes = index.GetText("更新说明"_gbk);
        WriteUpdateStatus(tk, notes);
        // Only "the same or not": a lower version on the server is offered too, so that a
        // withdrawn release can be rolled back.
        if (!version.empty() && version != kCurrentVersion) {
            const std::string offer = "发现新版本：v"_gbk + version + "，更新内容：\r\n"_gbk + notes;
            const std::string fileName = index.GetText("文件名"_gbk);
            const std::string address = index.GetText("下载地址"_gbk);
            WriteUpdateStatus(tk, "发现新版本，是否更新\r\n"_gbk + notes);
            if (tk.MessageBox(offer, kOkCancel, "发现新版本，是否更新"_gbk, MainWindowName()) == 0) {
                StartUpdateDownload(tk, address, fileName);
            }
        }
    }
    const std::string runDirectory = os::RunDirectory();
    if (!runDirectory.empty() && runDirectory.front() == 'C') {
        WriteUpdateStatus(tk, "建议不要把软件放在C盘或者桌面，可以避免80%的软件异常"_gbk);
    }
}

} // namespace sonavo::update
