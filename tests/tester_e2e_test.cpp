// SPDX-License-Identifier: Apache-2.0
// vimo-test end to end: a pseudo-terminal in front, the software module behind, exact output.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/private_bus.h"
#include "support/pty_session.h"
#include "vimo/render.h"

namespace vimo::testing {
namespace {

const std::string kMenu =
    "ZARN 密码模块\n"
    "\t0.退出\t1.初始化\t2.重置\n"
    "\t3.修改PIN\t4.修改会话超时\t5.解锁用户\n"
    "\t6.获取模块信息\t7.获取模块状态\t8.获取PIN信息\n"
    "\t10.枚举设备\t11.设置默认设备\n"
    "\t12.打开会话\t13.关闭会话\t14.验证PIN\n"
    "\t15.导入证书\t16.导出证书\t17.生成随机数\n"
    "\t18.生成签名密钥对\t19.导入加密密钥对(先运行24，导出签名公钥)\n"
    "\t20.生成SM2签名\t21.验证SM2签名\t22.生成并导出会话密钥\n"
    "\t23.外部公钥加密\t24.导出公钥\t25.导入会话密钥\n"
    "\t26.加密初始化\t27.多组加密\t28.结束加密\n"
    "\t29.解密初始化\t30.多组解密\t31.结束解密\n"
    "\t32.杂凑初始化\t33.多组杂凑\t34.结束杂凑\n"
    "\t35.HMAC初始化\t36.多组HMAC\t37.结束HMAC\n"
    "\t38.连接TLCP\t39.关闭TLCP\n"
    "\t40.生成sm3样本\t41.生成sm2密钥对样本\n"
    "\t42.生成sm2加密样本\t43.生成sm2解密样本\n"
    "\t44.生成sm2签名样本\t45.生成sm2验证样本\n"
    "\t46.生成sm4-CBC加密样本\t47.生成sm4-CBC解密样本\n"
    "\t48.生成sm4-EBC加密样本\t49.生成sm4-EBC解密样本\n"
    "\t50.生成sm4-MAC样本\n"
    "\n请选择操作：";

// The six lines of the temporary public key: 32 zero bytes, then the 32 bytes of each
// coordinate.
const std::regex kTemporaryKey(
    "-------------- temp test public ----------------\n"
    "Public Key: \n"
    "\tmodulu: 256\n"
    "\tXCoordinate: (0x00,){32}(0x[0-9a-f]{2},){32}\n"
    "\tYCoordinate: (0x00,){32}(0x[0-9a-f]{2},){32}\n"
    "-------------- temp test public ----------------\n");

class TesterTest : public ModuleTest {
protected:
    /// Starts vimo-test and waits for its first menu; returns the key lines it printed.
    std::string Start()
    {
        m_tester = std::make_unique<PtySession>(VIMO_TEST_BIN);
        EXPECT_TRUE(m_tester->WaitFor(kMenu)) << m_tester->Output();
        std::string output = m_tester->Output();
        return output.substr(0, output.size() - kMenu.size());
    }
    /// Types one line and returns what the tester printed up to its next menu, which
    /// must follow an empty line.
    std::string Select(const std::string& line)
    {
        m_tester->Send(line + "\n");
        EXPECT_TRUE(m_tester->WaitFor(kMenu)) << m_tester->Output();
        std::string output = m_tester->Output();
        const std::size_t end = output.size() - kMenu.size();
        std::string answer = output.substr(m_consumed, end - m_consumed);
        m_consumed = output.size();
        EXPECT_TRUE(answer.ends_with("\n")) << answer;
        return answer.substr(0, answer.size() - 1);
    }
    /// Types one line and expects the program to end.
    int SelectAndWait(const std::string& line)
    {
        m_tester->Send(line);
        return m_tester->Wait();
    }
    std::string OutputAfterMenu()
    {
        std::string output = m_tester->Output();
        return output.substr(m_consumed);
    }
    void SetUp() override
    {
        ModuleTest::SetUp();
        m_consumed = 0;
    }
    void StartTester()
    {
        ASSERT_TRUE(std::regex_match(Start(), kTemporaryKey)) << m_tester->Output();
        m_consumed = m_tester->Output().size();
    }

    std::unique_ptr<PtySession> m_tester;
    std::size_t m_consumed = 0;
};

TEST_F(TesterTest, StartsWithTheTemporaryKeyAndTheMenu)
{
    StartTester();
    EXPECT_EQ(SelectAndWait("0\n"), 0);
    EXPECT_EQ(OutputAfterMenu(), "");
}

TEST_F(TesterTest, EndsOnZeroEmptyLineOrEndOfInput)
{
    for (const char* input : {"0\n", "\n", "abc\n", "-3\n", "4294967296\n"}) {
        SCOPED_TRACE(input);
        StartTester();
        EXPECT_EQ(SelectAndWait(input), 0);
        EXPECT_EQ(OutputAfterMenu(), "");
    }
    StartTester();
    m_tester->SendEof();
    EXPECT_EQ(m_tester->Wait(), 0);
    EXPECT_EQ(OutputAfterMenu(), "");
}

TEST_F(TesterTest, UnknownSelectionsShowTheMenuAgain)
{
    StartTester();
    EXPECT_EQ(Select("9"), "");
    EXPECT_EQ(Select("51"), "");
    EXPECT_EQ(Select("  7"), "GetState: VimoInit(2)\n\n");
    EXPECT_EQ(SelectAndWait("0\n"), 0);
}

TEST_F(TesterTest, DeviceQueries)
{
    StartTester();
    EXPECT_EQ(Select("11\n"), "请输入设备标识：[ERR] SetDefaultDevice: Not found\n");
    EXPECT_EQ(Select("10"), "ListDevice:\n\tID: 0, name: \"vimo-soft-0\"\n");
    EXPECT_EQ(Select("11\n"), "请输入设备标识：SetDefaultDevice: success\n\n");
    EXPECT_EQ(Select("11\n1"), "请输入设备标识：[ERR] SetDefaultDevice: Not found\n");
    EXPECT_EQ(Select("7"), "GetState: VimoInit(2)\n\n");
    EXPECT_EQ(Select("8\n0"),
              "请输入PIN类型(0 密码主管，1 普通用户)：GetPINInfo: saltLen(16), maxRetryCount(10), "
              "remainRetryCount(10), isDefaultPIN(true)\n\n");
    const std::string wrongType = Select("8\n5");
    EXPECT_TRUE(wrongType.starts_with("请输入PIN类型(0 密码主管，1 普通用户)：[ERR] GetPINInfo: "))
        << wrongType;
    EXPECT_EQ(SelectAndWait("0\n"), 0);
}

TEST_F(TesterTest, ModuleInformationAsIndentedJson)
{
    auto info = Call<ModuleInfo>(bus::kRoot, "GetInfo");
    ASSERT_TRUE(info) << info.error().message;
    const DeviceInfo& device = std::get<0>(*info).DevInfo;

    StartTester();
    const std::string expected =
        "GetInfo:\n"
        "{\n"
        "\t\"Version\": {\n"
        "\t\t\"Major\": 1,\n"
        "\t\t\"Minor\": 0\n"
        "\t},\n"
        "\t\"ModVersion\": " + std::to_string(std::get<0>(*info).ModVersion) + ",\n"
        "\t\"AlgSymCap\": 1043,\n"
        "\t\"AlgAsymCap\": 132864,\n"
        "\t\"AlgHashCap\": 1,\n"
        "\t\"DevInfo\": {\n"
        "\t\t\"Version\": {\n"
        "\t\t\t\"Major\": 1,\n"
        "\t\t\t\"Minor\": 0\n"
        "\t\t},\n"
        "\t\t\"Manufacturer\": \"vimo\",\n"
        "\t\t\"Issuer\": \"vimo\",\n"
        "\t\t\"Label\": \"vimo-soft-0\",\n"
        "\t\t\"SerialNumber\": \"" + device.SerialNumber + "\",\n"
        "\t\t\"HWVersion\": {\n"
        "\t\t\t\"Major\": 1,\n"
        "\t\t\t\"Minor\": 0\n"
        "\t\t},\n"
        "\t\t\"FirmwareVersion\": {\n"
        "\t\t\t\"Major\": 1,\n"
        "\t\t\t\"Minor\": 0\n"
        "\t\t},\n"
        "\t\t\"AlgSymCap\": 1043,\n"
        "\t\t\"AlgAsymCap\": 132864,\n"
        "\t\t\"AlgHashCap\": 1,\n"
        "\t\t\"DevAuthAlgId\": 1025,\n"
        "\t\t\"TotalSpace\": " + std::to_string(device.TotalSpace) + ",\n"
        "\t\t\"FreeSpace\": " + std::to_string(device.FreeSpace) + ",\n"
        "\t\t\"MaxECCBufferSize\": 1048576,\n"
        "\t\t\"MaxBufferSize\": 4194304,\n"
        "\t\t\"Reserved\": \"\"\n"
        "\t}\n"
        "}\n\n";
    EXPECT_EQ(Select("6"), expected);
    EXPECT_EQ(SelectAndWait("0\n"), 0);
}

TEST(TesterWithoutBus, ExitsWithStatusTwoAndPrintsNothing)
{
    for (const char* program : {VIMO_TEST_BIN, VIMO_CLI_BIN}) {
        SCOPED_TRACE(program);
        const RunResult run = RunWithPipes(
            program, {.args = {}, .env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vimo-bus"}}, .cwd = {}},
            "0\n");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err, "");
    }
}

}  // namespace
}  // namespace vimo::testing
